/*
 * Builds, copies, compares and prints query trees. A node holds one of three alternatives: a
 * clause with its entries, a leaf, or a boost around another tree; the last two own their content
 * through a unique_ptr. Copying, comparing and printing therefore follow the pointers and recurse,
 * as deep as the tree is nested. Printing passes one output string down the whole tree, and each
 * level appends its part to it.
 */
#include "kestrow_query_grammar/user_input_ast.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kestrow_query_grammar::user_input_ast {

// Takes the leaf by value, overwrites its field in place and hands it back. The parser calls this
// once a leaf is complete, because range, set and term rules produce leaves without a field.
UserInputLeaf set_field(UserInputLeaf leaf, std::optional<std::string> field) {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UserInputLeaf::All>) {
          // Matches everything; a field name means nothing here.
        } else if constexpr (std::is_same_v<T, UserInputLeaf::Exists>) {
          // An Exists leaf stores a plain string, not an optional, so it has no way to express a
          // missing field. The parser tries its exists rule only after reading a field name, so it
          // always passes one here.
          if (!field) {
            std::fputs("Exist query without a field isn't allowed\n", stderr);
            std::abort();
          }
          v.field = std::move(*field);
        } else {
          // An absent field is assigned too, so passing nullopt clears a name the leaf already
          // had.
          v.field = std::move(field);
        }
      },
      leaf.value());
  return leaf;
}

UserInputAst UserInputAst::clause(std::vector<Entry> entries) {
  return UserInputAst(Node(Clause{std::move(entries)}));
}

UserInputAst UserInputAst::empty_clause() { return clause({}); }

UserInputAst UserInputAst::leaf(UserInputLeaf leaf) {
  return UserInputAst(Node(Leaf{std::make_unique<UserInputLeaf>(std::move(leaf))}));
}

UserInputAst UserInputAst::boost(UserInputAst ast, double factor) {
  return UserInputAst(Node(Boost{std::make_unique<UserInputAst>(std::move(ast)), factor}));
}

namespace {

// A unique_ptr can't be copied, so the object behind it is cloned; the pointers must not be null.
// Copying the entries or the boosted tree calls the copy constructor of UserInputAst, which comes
// back here for the next level.
UserInputAst::Node copy_node(const UserInputAst::Node& node) {
  return std::visit(
      [](const auto& v) -> UserInputAst::Node {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UserInputAst::Clause>) {
          return UserInputAst::Clause{v.entries};
        } else if constexpr (std::is_same_v<T, UserInputAst::Leaf>) {
          return UserInputAst::Leaf{std::make_unique<UserInputLeaf>(*v.leaf)};
        } else {
          return UserInputAst::Boost{std::make_unique<UserInputAst>(*v.ast), v.factor};
        }
      },
      node);
}

}  // namespace

UserInputAst::UserInputAst(const UserInputAst& other) : node_(copy_node(other.node_)) {}

UserInputAst& UserInputAst::operator=(const UserInputAst& other) {
  // The copy is complete before the old node is replaced, so assigning a tree one of its own
  // subtrees works.
  if (this != &other) node_ = copy_node(other.node_);
  return *this;
}

UserInputAst::~UserInputAst() = default;

// Structural equality: entry order counts, an entry without occur differs from one with Should,
// and boost factors must match exactly.
bool operator==(const UserInputAst& a, const UserInputAst& b) {
  // Equal indexes guarantee that b holds the same alternative as a, so the pointers taken from b
  // below are not null.
  if (a.node_.index() != b.node_.index()) return false;
  if (const auto* ca = a.as_clause()) {
    const auto& ea = ca->entries;
    const auto& eb = b.as_clause()->entries;
    if (ea.size() != eb.size()) return false;
    for (size_t i = 0; i < ea.size(); ++i) {
      if (ea[i].occur != eb[i].occur || !(ea[i].ast == eb[i].ast)) return false;
    }
    return true;
  }
  if (const auto* la = a.as_leaf()) return *la->leaf == *b.as_leaf()->leaf;
  const auto* ba = a.as_boost();
  const auto* bb = b.as_boost();
  return ba->factor == bb->factor && *ba->ast == *bb->ast;
}

// Debug notation.
//
// Clause[(Occur, tree), ...] with "-" for an entry without occur; Boost(tree, factor); "*" for All;
// Range([field, ]lower, upper) with Inclusive(text), Exclusive(text) or Unbounded; Set([field, ][a,
// b]); Exists(field). A literal is [field:]phrase[~slop][*]: a quoted phrase keeps its quote
// characters (the quote and the backslash escaped inside), an unquoted one is written bare. Bare
// texts (fields, unquoted phrases, bounds, elements) that are empty or hold a character with a
// meaning in this notation (whitespace, non-ASCII, quotes, brackets, ",", ":", "~", "*", "\" or
// "`") are written between grave accents with "`" and "\" escaped, so every tree has exactly one
// rendering.
namespace {

bool is_bare(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    // Control characters and DEL fail here as well, and every byte of a multi-byte UTF-8 sequence
    // is 0x80 or above.
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("\\\"'`()[]{},:~*").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

void append_quoted(std::string& out, std::string_view text, char quote) {
  out += quote;
  for (char c : text) {
    if (c == quote || c == '\\') out += '\\';
    out += c;
  }
  out += quote;
}

void append_text(std::string& out, std::string_view text) {
  if (is_bare(text)) {
    out += text;
  } else {
    append_quoted(out, text, '`');
  }
}

void append_bound(std::string& out, const UserInputBound& bound) {
  switch (bound.kind()) {
    case UserInputBound::Kind::Unbounded:
      out += "Unbounded";
      // Returns early because an open bound has no text or closing parenthesis. An inclusive bound
      // whose text is "*", as the parser makes from ">=*", prints as Inclusive(`*`) and stays
      // distinct.
      return;
    case UserInputBound::Kind::Inclusive:
      out += "Inclusive(";
      break;
    case UserInputBound::Kind::Exclusive:
      out += "Exclusive(";
      break;
  }
  append_text(out, bound.text());
  out += ')';
}

void append_leaf(std::string& out, const UserInputLeaf& leaf) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UserInputLiteral>) {
          if (v.field) {
            append_text(out, *v.field);
            out += ':';
          }
          switch (v.delimiter) {
            case Delimiter::SingleQuotes:
              append_quoted(out, v.phrase, '\'');
              break;
            case Delimiter::DoubleQuotes:
              append_quoted(out, v.phrase, '"');
              break;
            case Delimiter::Unquoted:
              append_text(out, v.phrase);
              break;
          }
          // Zero slop is left out, being the value of a literal written without "~". Field title,
          // double-quoted phrase a b and slop 2 give title:"a b"~2.
          if (v.slop != 0) out += fmt::format("~{}", v.slop);
          if (v.prefix) out += '*';
        } else if constexpr (std::is_same_v<T, UserInputLeaf::All>) {
          // An unquoted literal whose phrase is "*" goes through append_text and gets grave
          // accents, so it can't be mistaken for this.
          out += '*';
        } else if constexpr (std::is_same_v<T, UserInputLeaf::Range>) {
          out += "Range(";
          if (v.field) {
            append_text(out, *v.field);
            out += ", ";
          }
          append_bound(out, v.lower);
          out += ", ";
          append_bound(out, v.upper);
          out += ')';
        } else if constexpr (std::is_same_v<T, UserInputLeaf::Set>) {
          out += "Set(";
          if (v.field) {
            append_text(out, *v.field);
            out += ", ";
          }
          out += '[';
          for (size_t i = 0; i < v.elements.size(); ++i) {
            if (i > 0) out += ", ";
            // Elements carry no delimiter, so one written as 'a b' in the query prints as `a b`.
            append_text(out, v.elements[i]);
          }
          out += "])";
        } else {
          out += "Exists(";
          append_text(out, v.field);
          out += ')';
        }
      },
      leaf.value());
}

// Recurses through entries and boosts. A clause with a required a and a plain b gives
// Clause[(Must, a), (-, b)], and one without entries gives Clause[].
void append_ast(std::string& out, const UserInputAst& ast) {
  if (const auto* clause = ast.as_clause()) {
    out += "Clause[";
    bool first = true;
    for (const auto& entry : clause->entries) {
      if (!first) out += ", ";
      first = false;
      out += '(';
      out += entry.occur ? occur::to_string(*entry.occur) : std::string_view("-");
      out += ", ";
      append_ast(out, entry.ast);
      out += ')';
    }
    out += ']';
  } else if (const auto* leaf = ast.as_leaf()) {
    append_leaf(out, *leaf->leaf);
  } else {
    const auto* boost = ast.as_boost();
    out += "Boost(";
    append_ast(out, *boost->ast);
    out += fmt::format(", {})", boost->factor);
  }
}

}  // namespace

std::string debug_string(const UserInputLeaf& leaf) {
  std::string out;
  append_leaf(out, leaf);
  return out;
}

std::string debug_string(const UserInputAst& ast) {
  std::string out;
  append_ast(out, ast);
  return out;
}

}  // namespace kestrow_query_grammar::user_input_ast
