// The tree of a parsed query, as the user wrote it.
//
// Plain data: each node exclusively owns its children and texts, copying is a deep copy and there
// are no back references. Nothing in the tree has been checked against a schema: field names,
// phrases, range bounds and set elements are the written text (escapes in field names and quoted
// phrases resolved). `Leaf` holds its `UserInputLeaf` and `Boost` its child through their own heap
// allocation.
//
// debug_string() renders a tree compactly and unambiguously, e.g. «a AND -b» as
// "Clause[(Must, a), (MustNot, b)]"; see user_input_ast.cpp for the notation.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrow_query_grammar/occur.h"

namespace kestrow_query_grammar::user_input_ast {

using occur::Occur;

// How a literal's text was written.
enum class Delimiter : uint8_t {
  SingleQuotes,  // between apostrophes
  DoubleQuotes,  // between quotation marks
  Unquoted,      // a bare word or a negative number
};

struct UserInputLiteral {
  std::optional<std::string> field;  // absent when the text named no field; never empty
  std::string phrase;
  Delimiter delimiter = Delimiter::Unquoted;
  uint32_t slop = 0;    // the number after a "~" suffix
  bool prefix = false;  // a "*" suffix followed the text

  friend bool operator==(const UserInputLiteral&, const UserInputLiteral&) = default;
};

// One side of a range.
class UserInputBound {
 public:
  enum class Kind : uint8_t { Inclusive, Exclusive, Unbounded };

  static UserInputBound inclusive(std::string text) { return {Kind::Inclusive, std::move(text)}; }
  static UserInputBound exclusive(std::string text) { return {Kind::Exclusive, std::move(text)}; }
  static UserInputBound unbounded() { return {Kind::Unbounded, {}}; }

  Kind kind() const { return kind_; }
  bool is_unbounded() const { return kind_ == Kind::Unbounded; }
  // The bound's text; empty for Unbounded.
  const std::string& text() const { return text_; }

  friend bool operator==(const UserInputBound&, const UserInputBound&) = default;

 private:
  UserInputBound(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

class UserInputLeaf {
 public:
  struct All {
    friend bool operator==(const All&, const All&) = default;
  };
  struct Range {
    std::optional<std::string> field;
    UserInputBound lower = UserInputBound::unbounded();
    UserInputBound upper = UserInputBound::unbounded();
    friend bool operator==(const Range&, const Range&) = default;
  };
  struct Set {
    std::optional<std::string> field;
    std::vector<std::string> elements;  // as written, duplicates kept
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Exists {
    std::string field;  // always present and non-empty
    friend bool operator==(const Exists&, const Exists&) = default;
  };
  using Value = std::variant<UserInputLiteral, All, Range, Set, Exists>;

  UserInputLeaf(UserInputLiteral literal) : value_(std::move(literal)) {}
  UserInputLeaf(All all) : value_(all) {}
  UserInputLeaf(Range range) : value_(std::move(range)) {}
  UserInputLeaf(Set set) : value_(std::move(set)) {}
  UserInputLeaf(Exists exists) : value_(std::move(exists)) {}

  const Value& value() const { return value_; }
  Value& value() { return value_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&value_);
  }

  friend bool operator==(const UserInputLeaf&, const UserInputLeaf&) = default;

 private:
  Value value_;
};

// Returns the leaf with its field replaced: Literal, Range and Set take the given name (an absent
// name clears it), All ignores it, Exists takes it. Calling it on an Exists leaf without a name
// breaks the precondition and stops the program with "Exist query without a field isn't allowed".
UserInputLeaf set_field(UserInputLeaf leaf, std::optional<std::string> field);

class UserInputAst {
 public:
  struct Entry;
  struct Clause {
    std::vector<Entry> entries;  // may be empty: the tree of an empty query
  };
  struct Leaf {
    std::unique_ptr<UserInputLeaf> leaf;  // never null
  };
  struct Boost {
    std::unique_ptr<UserInputAst> ast;  // never null
    double factor = 1.0;
  };
  using Node = std::variant<Clause, Leaf, Boost>;

  static UserInputAst clause(std::vector<Entry> entries);
  static UserInputAst empty_clause();
  static UserInputAst leaf(UserInputLeaf leaf);
  static UserInputAst boost(UserInputAst ast, double factor);

  UserInputAst(const UserInputAst& other);
  UserInputAst& operator=(const UserInputAst& other);
  UserInputAst(UserInputAst&&) noexcept = default;
  UserInputAst& operator=(UserInputAst&&) noexcept = default;
  ~UserInputAst();

  const Node& node() const { return node_; }
  Node& node() { return node_; }
  const Clause* as_clause() const { return std::get_if<Clause>(&node_); }
  Clause* as_clause() { return std::get_if<Clause>(&node_); }
  const Leaf* as_leaf() const { return std::get_if<Leaf>(&node_); }
  Leaf* as_leaf() { return std::get_if<Leaf>(&node_); }
  const Boost* as_boost() const { return std::get_if<Boost>(&node_); }
  Boost* as_boost() { return std::get_if<Boost>(&node_); }

  // Deep, structural equality (boost factors compared as numbers).
  friend bool operator==(const UserInputAst& a, const UserInputAst& b);

 private:
  explicit UserInputAst(Node node) : node_(std::move(node)) {}
  Node node_;
};

struct UserInputAst::Entry {
  std::optional<Occur> occur;
  UserInputAst ast;
};

std::string debug_string(const UserInputLeaf& leaf);
std::string debug_string(const UserInputAst& ast);

}  // namespace kestrow_query_grammar::user_input_ast

template <>
struct fmt::formatter<kestrow_query_grammar::user_input_ast::UserInputAst>
    : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const kestrow_query_grammar::user_input_ast::UserInputAst& ast,
              FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(
        kestrow_query_grammar::user_input_ast::debug_string(ast), ctx);
  }
};
