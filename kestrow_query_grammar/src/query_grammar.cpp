// The rules of the query grammar, written as a recursive-descent parser.
//
// Every rule takes a position by reference: on success it yields its value and moves the position
// past what it consumed; on failure it leaves the position untouched. An ordered choice takes the
// first alternative that succeeds and is never reopened when a later step of its caller fails.
// Optional parts are greedy in the same way: once an optional part has matched it stays matched.
//
// No leaf is parsed twice: `ast` parses its first leaf once and falls back to the single form with
// that same leaf when the boolean continuation fails. Re-parsing it there would double the work at
// every level of nesting. Likewise field-name scans remember where they ended (name_ends_), so
// that the whole parse stays linear in the length of the text.
#include "kestrow_query_grammar/query_grammar.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "char_classes.h"
#include "combination.h"

namespace kestrow_query_grammar::query_grammar {

namespace {

using detail::BinaryOperand;
using detail::OperandLeaf;
using occur::Occur;
using user_input_ast::Delimiter;
using user_input_ast::UserInputBound;
using user_input_ast::UserInputLeaf;
using user_input_ast::UserInputLiteral;

struct OccurLeaf {
  std::optional<Occur> occur;
  UserInputAst ast;
};

struct SimpleTerm {
  Delimiter delimiter;
  std::string text;
};

struct Suffix {
  uint32_t slop = 0;
  bool prefix = false;
};

// A field name as written: from its first character up to its ":".
struct NameSpan {
  size_t start;
  size_t colon;
};

class Parser {
 public:
  explicit Parser(std::string_view input) : in_(input) {}

  bool too_deep() const { return too_deep_; }

  // Spaces, tabs, line feeds and carriage returns; never fails.
  void multispace0(size_t& p) const {
    while (p < in_.size() && detail::is_multispace(static_cast<unsigned char>(in_[p]))) ++p;
  }

  // At least one multispace character.
  bool multispace1(size_t& p) const {
    const size_t start = p;
    multispace0(p);
    return p > start;
  }

  // ast: optional multispace, then a boolean expression or, failing that, a single occur leaf, then
  // optional multispace.
  std::optional<UserInputAst> ast(size_t& p) {
    size_t q = p;
    multispace0(q);
    std::optional<OccurLeaf> first = occur_leaf(q);
    if (!first) return std::nullopt;

    std::optional<UserInputAst> result;
    size_t r = q;
    if (multispace1(r)) {
      std::vector<OperandLeaf> operands;
      while (std::optional<OperandLeaf> operand = operand_leaf(r)) {
        operands.push_back(std::move(*operand));
      }
      if (!operands.empty()) {
        result = detail::aggregate_binary_expressions(
            OperandLeaf{std::nullopt, first->occur, std::move(first->ast)}, std::move(operands));
        q = r;
      }
    }
    if (!result) {
      // The single form: a "+" on a lone leaf is dropped, a "-" keeps a clause of its own.
      if (first->occur == Occur::MustNot) {
        result = detail::negate(std::move(first->ast));
      } else {
        result = std::move(first->ast);
      }
    }
    multispace0(q);
    p = q;
    return result;
  }

 private:
  bool at(size_t p, char c) const { return p < in_.size() && in_[p] == c; }

  bool tag(size_t& p, std::string_view text) const {
    if (in_.substr(p).starts_with(text)) {
      p += text.size();
      return true;
    }
    return false;
  }

  // The code point at p, or none at the end of the input.
  std::optional<detail::CodePoint> peek(size_t p) const {
    if (p >= in_.size()) return std::nullopt;
    return detail::decode_at(in_, p);
  }

  // Runs `body` one nesting level deeper; past MAX_NESTING_DEPTH the whole parse fails.
  template <typename F>
  auto nested(F&& body) -> decltype(body()) {
    if (depth_ >= MAX_NESTING_DEPTH) {
      too_deep_ = true;
      return std::nullopt;
    }
    ++depth_;
    auto result = body();
    --depth_;
    return result;
  }

  // operand_leaf: an optional binary operand, optional multispace, an occur leaf, optional
  // multispace.
  std::optional<OperandLeaf> operand_leaf(size_t& p) {
    size_t q = p;
    std::optional<BinaryOperand> op = binary_operand(q);
    multispace0(q);
    std::optional<OccurLeaf> leaf = occur_leaf(q);
    if (!leaf) return std::nullopt;
    multispace0(q);
    p = q;
    return OperandLeaf{op, leaf->occur, std::move(leaf->ast)};
  }

  // "AND " or "OR ", with exactly one space.
  std::optional<BinaryOperand> binary_operand(size_t& p) const {
    if (tag(p, "AND ")) return BinaryOperand::And;
    if (tag(p, "OR ")) return BinaryOperand::Or;
    return std::nullopt;
  }

  std::optional<Occur> occur_symbol(size_t& p) const {
    if (tag(p, "-")) return Occur::MustNot;
    if (tag(p, "+")) return Occur::Must;
    return std::nullopt;
  }

  std::optional<OccurLeaf> occur_leaf(size_t& p) {
    size_t q = p;
    std::optional<Occur> occur = occur_symbol(q);
    std::optional<UserInputAst> tree = boosted_leaf(q);
    if (!tree) return std::nullopt;
    p = q;
    return OccurLeaf{occur, std::move(*tree)};
  }

  std::optional<UserInputAst> boosted_leaf(size_t& p) {
    size_t q = p;
    std::optional<UserInputAst> tree = leaf(q);
    if (!tree) return std::nullopt;
    std::optional<double> factor = boost(q);
    p = q;
    if (factor && std::abs(*factor - 1.0) > std::numeric_limits<double>::epsilon()) {
      return UserInputAst::boost(std::move(*tree), *factor);
    }
    return tree;
  }

  // "^" immediately followed by a positive float number.
  std::optional<double> boost(size_t& p) const {
    size_t q = p;
    if (!tag(q, "^")) return std::nullopt;
    std::optional<double> factor = positive_float_number(q);
    if (factor) p = q;
    return factor;
  }

  size_t digits(size_t p) const {
    size_t q = p;
    while (q < in_.size() && detail::is_digit(static_cast<unsigned char>(in_[q]))) ++q;
    return q - p;
  }

  // Digits with an optional fraction of "." and digits.
  std::optional<double> positive_float_number(size_t& p) const {
    const size_t int_len = digits(p);
    if (int_len == 0) return std::nullopt;
    size_t end = p + int_len;
    if (at(end, '.')) {
      const size_t frac_len = digits(end + 1);
      if (frac_len > 0) end += 1 + frac_len;
    }
    const std::string_view text = in_.substr(p, end - p);
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
      // Only two ways out of range: too many integer digits, or a fraction too small for a double.
      const std::string_view integer = text.substr(0, int_len);
      const bool large = integer.find_first_not_of('0') != std::string_view::npos;
      value = large ? std::numeric_limits<double>::infinity() : 0.0;
    }
    p = end;
    return value;
  }

  // leaf: "(" ast ")"; "*"; "NOT" multispace leaf; literal.
  std::optional<UserInputAst> leaf(size_t& p) {
    if (at(p, '(')) {
      size_t q = p + 1;
      std::optional<UserInputAst> inner = nested([&] { return ast(q); });
      if (inner && at(q, ')')) {
        p = q + 1;
        return inner;
      }
    }
    if (at(p, '*')) {
      p += 1;
      return UserInputAst::leaf(UserInputLeaf::All{});
    }
    {
      size_t q = p;
      if (tag(q, "NOT") && multispace1(q)) {
        std::optional<UserInputAst> inner = nested([&] { return leaf(q); });
        if (inner) {
          p = q;
          return detail::negate(std::move(*inner));
        }
      }
    }
    return literal(p);
  }

  // literal: an optional field name followed by a range, set, exists or term; else a term group.
  std::optional<UserInputAst> literal(size_t& p) {
    size_t q = p;
    const std::optional<NameSpan> field = field_name(q);
    std::optional<UserInputLeaf> leaf = range(q);
    if (!leaf) leaf = set(q);
    if (!leaf && field) leaf = exists(q);
    if (!leaf) leaf = term_or_phrase(q);
    if (leaf) {
      p = q;
      std::optional<std::string> name;
      if (field) name = field_name_text(*field);
      return UserInputAst::leaf(user_input_ast::set_field(std::move(*leaf), std::move(name)));
    }
    return term_group(p);
  }

  // A field name and its ":": the name's extent, its escapes resolved only when it is used
  // (field_name_text), since a literal may still fail after it.
  std::optional<NameSpan> field_name(size_t& p) {
    // Special characters are ASCII, so a UTF-8 sequence never holds one and bytes can be taken one
    // by one.
    if (p >= in_.size()) return std::nullopt;
    const auto first = static_cast<unsigned char>(in_[p]);
    size_t q;
    if (!detail::is_field_name_special(first) && first != '-') {
      q = p + 1;
    } else if (escaped_special(p)) {
      q = p + 2;
    } else {
      return std::nullopt;
    }
    q = name_continuation_end(q);
    if (!at(q, ':')) return std::nullopt;
    const NameSpan name{p, q};
    p = q + 1;
    return name;
  }

  bool escaped_special(size_t k) const {
    return at(k, '\\') && k + 1 < in_.size() &&
           detail::is_field_name_special(static_cast<unsigned char>(in_[k + 1]));
  }

  // Bytes of the name continuation at k: a character outside the special ones, a backslash and the
  // special character it escapes, or a lone backslash; 0 where the name ends.
  size_t name_continuation_len(size_t k) const {
    if (k >= in_.size()) return 0;
    const auto c = static_cast<unsigned char>(in_[k]);
    if (!detail::is_field_name_special(c)) return 1;
    if (escaped_special(k)) return 2;
    return c == '\\' ? 1 : 0;
  }

  // Where the name continuations from q end. Tabs and line breaks are name characters, so without
  // memory every leaf of «a<TAB>b<TAB>c ...» would scan to the end of the text: quadratic. The end
  // depends only on the position the scan passes, and scans from different starts that meet at a
  // position go on alike, so every position a scan passed keeps the end it led to and a later scan
  // stops where it meets one. Each position is scanned at most twice in a whole parse.
  size_t name_continuation_end(size_t q) {
    if (name_ends_.empty()) name_ends_.assign(in_.size() + 1, kUnknownEnd);
    size_t k = q;
    size_t end = kUnknownEnd;
    while (end == kUnknownEnd) {
      if (name_ends_[k] != kUnknownEnd) {
        end = name_ends_[k];
      } else if (const size_t len = name_continuation_len(k)) {
        k += len;
      } else {
        end = k;
      }
    }
    for (size_t r = q; r < k; r += name_continuation_len(r)) name_ends_[r] = end;
    name_ends_[k] = end;
    return end;
  }

  // The name of a span that field_name returned, escapes resolved: a backslash before a special
  // character is dropped, every other byte is kept.
  std::string field_name_text(NameSpan name) const {
    std::string text;
    text.reserve(name.colon - name.start);
    for (size_t k = name.start; k < name.colon; ++k) {
      if (escaped_special(k)) ++k;
      text += in_[k];
    }
    return text;
  }

  std::optional<UserInputLeaf> term_or_phrase(size_t& p) const {
    size_t q = p;
    std::optional<SimpleTerm> term = simple_term(q);
    if (!term) return std::nullopt;
    const Suffix suffix = slop_or_prefix_val(q).value_or(Suffix{});
    p = q;
    return UserInputLeaf(UserInputLiteral{.field = std::nullopt,
                                          .phrase = std::move(term->text),
                                          .delimiter = term->delimiter,
                                          .slop = suffix.slop,
                                          .prefix = suffix.prefix});
  }

  std::optional<SimpleTerm> simple_term(size_t& p) const {
    if (std::optional<std::string_view> number = negative_number(p)) {
      return SimpleTerm{Delimiter::Unquoted, std::string(*number)};
    }
    if (std::optional<std::string> text = quoted(p, '\'')) {
      return SimpleTerm{Delimiter::SingleQuotes, std::move(*text)};
    }
    if (std::optional<std::string> text = quoted(p, '"')) {
      return SimpleTerm{Delimiter::DoubleQuotes, std::move(*text)};
    }
    if (std::optional<std::string_view> text = word(p)) {
      return SimpleTerm{Delimiter::Unquoted, std::string(*text)};
    }
    return std::nullopt;
  }

  // "*" (prefix) or "~" and an unsigned 32-bit number (slop).
  std::optional<Suffix> slop_or_prefix_val(size_t& p) const {
    if (at(p, '*')) {
      p += 1;
      return Suffix{0, true};
    }
    if (!at(p, '~')) return std::nullopt;
    const size_t len = digits(p + 1);
    if (len == 0) return std::nullopt;
    uint32_t slop = 0;
    const char* begin = in_.data() + p + 1;
    const auto [ptr, ec] = std::from_chars(begin, begin + len, slop);
    if (ec != std::errc() || ptr != begin + len) return std::nullopt;
    p += 1 + len;
    return Suffix{slop, false};
  }

  // "-", digits, optionally "." and digits; the text includes the "-".
  std::optional<std::string_view> negative_number(size_t& p) const {
    if (!at(p, '-')) return std::nullopt;
    size_t end = p + 1;
    const size_t int_len = digits(end);
    if (int_len == 0) return std::nullopt;
    end += int_len;
    if (at(end, '.')) {
      const size_t frac_len = digits(end + 1);
      if (frac_len > 0) end += 1 + frac_len;
    }
    const std::string_view text = in_.substr(p, end - p);
    p = end;
    return text;
  }

  // Text between two `quote` characters; a backslash takes the next character literally.
  std::optional<std::string> quoted(size_t& p, char quote) const {
    if (!at(p, quote)) return std::nullopt;
    size_t q = p + 1;
    std::string text;
    while (q < in_.size()) {
      const char c = in_[q];
      if (c == '\\' && q + 1 < in_.size()) {
        const size_t len = detail::decode_at(in_, q + 1).len;
        text.append(in_.substr(q + 1, len));
        q += 1 + len;
      } else if (c == quote) {
        p = q + 1;
        return text;
      } else {
        text += c;
        q += 1;
      }
    }
    return std::nullopt;
  }

  // A run of characters: one accepted by `start`, then any accepted by `continuation`.
  template <typename Start, typename Continuation>
  std::optional<std::string_view> run(size_t& p, Start start, Continuation continuation) const {
    std::optional<detail::CodePoint> c = peek(p);
    if (!c || !start(c->value)) return std::nullopt;
    size_t q = p + c->len;
    while ((c = peek(q)) && continuation(c->value)) q += c->len;
    const std::string_view text = in_.substr(p, q - p);
    p = q;
    return text;
  }

  // A bare word; the keywords AND, OR, NOT and IN are refused.
  std::optional<std::string_view> word(size_t& p) const {
    size_t q = p;
    std::optional<std::string_view> text =
        run(q, detail::is_word_start, detail::is_word_continuation);
    if (!text || detail::is_keyword(*text)) return std::nullopt;
    p = q;
    return text;
  }

  std::optional<std::string_view> relaxed_word(size_t& p) const {
    return run(p, detail::is_bound_start, detail::is_bound_continuation);
  }

  std::optional<std::string> bound_text(size_t& p) const {
    if (std::optional<std::string_view> number = negative_number(p)) return std::string(*number);
    if (std::optional<std::string_view> text = relaxed_word(p)) return std::string(*text);
    if (tag(p, "*")) return std::string("*");
    return std::nullopt;
  }

  std::optional<UserInputLeaf> range(size_t& p) const {
    if (std::optional<UserInputLeaf> leaf = comparison_range(p)) return leaf;
    return bracket_range(p);
  }

  // Optional multispace, ">=", "<=", "<" or ">", optional multispace, a bound text.
  std::optional<UserInputLeaf> comparison_range(size_t& p) const {
    size_t q = p;
    multispace0(q);
    enum class Op { Ge, Le, Lt, Gt };
    Op op;
    if (tag(q, ">=")) {
      op = Op::Ge;
    } else if (tag(q, "<=")) {
      op = Op::Le;
    } else if (tag(q, "<")) {
      op = Op::Lt;
    } else if (tag(q, ">")) {
      op = Op::Gt;
    } else {
      return std::nullopt;
    }
    multispace0(q);
    std::optional<std::string> text = bound_text(q);
    if (!text) return std::nullopt;
    p = q;
    UserInputLeaf::Range range;
    switch (op) {
      case Op::Ge:
        range.lower = UserInputBound::inclusive(std::move(*text));
        break;
      case Op::Gt:
        range.lower = UserInputBound::exclusive(std::move(*text));
        break;
      case Op::Le:
        range.upper = UserInputBound::inclusive(std::move(*text));
        break;
      case Op::Lt:
        range.upper = UserInputBound::exclusive(std::move(*text));
        break;
    }
    return UserInputLeaf(std::move(range));
  }

  // "[" or "{", lower bound, "TO", upper bound, "]" or "}"; a bound of "*" is open.
  std::optional<UserInputLeaf> bracket_range(size_t& p) const {
    size_t q = p;
    bool lower_inclusive;
    if (tag(q, "[")) {
      lower_inclusive = true;
    } else if (tag(q, "{")) {
      lower_inclusive = false;
    } else {
      return std::nullopt;
    }
    multispace0(q);
    std::optional<std::string> lower = bound_text(q);
    if (!lower || !multispace1(q) || !tag(q, "TO") || !multispace1(q)) return std::nullopt;
    std::optional<std::string> upper = bound_text(q);
    if (!upper) return std::nullopt;
    multispace0(q);
    bool upper_inclusive;
    if (tag(q, "]")) {
      upper_inclusive = true;
    } else if (tag(q, "}")) {
      upper_inclusive = false;
    } else {
      return std::nullopt;
    }
    p = q;
    auto make = [](std::string text, bool inclusive) {
      if (text == "*") return UserInputBound::unbounded();
      return inclusive ? UserInputBound::inclusive(std::move(text))
                       : UserInputBound::exclusive(std::move(text));
    };
    return UserInputLeaf(UserInputLeaf::Range{.field = std::nullopt,
                                              .lower = make(std::move(*lower), lower_inclusive),
                                              .upper = make(std::move(*upper), upper_inclusive)});
  }

  // Zero or more items separated by at least one multispace character each. A separator is only
  // taken together with the item after it.
  template <typename Item>
  auto separated_list(size_t& p, Item item) const {
    using Value = typename std::invoke_result_t<Item, size_t&>::value_type;
    std::vector<Value> items;
    std::optional<Value> next = item(p);
    if (!next) return items;
    items.push_back(std::move(*next));
    for (;;) {
      size_t q = p;
      if (!multispace1(q)) break;
      next = item(q);
      if (!next) break;
      items.push_back(std::move(*next));
      p = q;
    }
    return items;
  }

  // Optional multispace, "IN", multispace, "[", optional multispace, simple terms, "]".
  std::optional<UserInputLeaf> set(size_t& p) const {
    size_t q = p;
    multispace0(q);
    if (!tag(q, "IN") || !multispace1(q) || !tag(q, "[")) return std::nullopt;
    multispace0(q);
    std::vector<SimpleTerm> terms = separated_list(q, [this](size_t& k) { return simple_term(k); });
    if (!tag(q, "]")) return std::nullopt;
    p = q;
    UserInputLeaf::Set set;
    set.elements.reserve(terms.size());
    for (auto& term : terms) set.elements.push_back(std::move(term.text));
    return UserInputLeaf(std::move(set));
  }

  // After a field name: optional multispace and "*". The field is filled in by the caller.
  std::optional<UserInputLeaf> exists(size_t& p) const {
    size_t q = p;
    multispace0(q);
    if (!tag(q, "*")) return std::nullopt;
    p = q;
    return UserInputLeaf(UserInputLeaf::Exists{});
  }

  // field:( [+|-]term ... ): one clause entry per term, each with the group's field.
  std::optional<UserInputAst> term_group(size_t& p) {
    size_t q = p;
    const std::optional<NameSpan> span = field_name(q);
    if (!span) return std::nullopt;
    multispace0(q);
    if (!tag(q, "(")) return std::nullopt;
    multispace0(q);
    auto item = [this](size_t& k) -> std::optional<std::pair<std::optional<Occur>, UserInputLeaf>> {
      size_t r = k;
      std::optional<Occur> occur = occur_symbol(r);
      std::optional<UserInputLeaf> leaf = term_or_phrase(r);
      if (!leaf) return std::nullopt;
      k = r;
      return std::pair{occur, std::move(*leaf)};
    };
    auto items = separated_list(q, item);
    if (!tag(q, ")")) return std::nullopt;
    p = q;
    const std::string field = field_name_text(*span);
    std::vector<UserInputAst::Entry> entries;
    entries.reserve(items.size());
    for (auto& [occur, leaf] : items) {
      entries.push_back(UserInputAst::Entry{
          occur, UserInputAst::leaf(user_input_ast::set_field(std::move(leaf), field))});
    }
    return UserInputAst::clause(std::move(entries));
  }

  static constexpr size_t kUnknownEnd = SIZE_MAX;

  std::string_view in_;
  size_t depth_ = 0;
  bool too_deep_ = false;
  // Per position passed by a name scan, where its name continuations end (made on first use).
  std::vector<size_t> name_ends_;
};

// Entries without an occur that hold a one-entry clause are replaced by that entry; top level only.
void flatten_top_level(UserInputAst& tree) {
  UserInputAst::Clause* clause = tree.as_clause();
  if (!clause) return;
  for (auto& entry : clause->entries) {
    if (entry.occur) continue;
    UserInputAst::Clause* inner = entry.ast.as_clause();
    if (!inner || inner->entries.size() != 1) continue;
    UserInputAst::Entry replacement = std::move(inner->entries.front());
    entry = std::move(replacement);
  }
}

}  // namespace

namespace {

std::expected<std::pair<std::string_view, UserInputAst>, ParseFailure> parse_whole(
    std::string_view text) {
  if (!detail::is_valid_utf8(text)) return std::unexpected(ParseFailure::Syntax);
  Parser parser(text);
  size_t p = 0;
  parser.multispace0(p);
  std::optional<UserInputAst> tree = parser.ast(p);
  if (parser.too_deep()) return std::unexpected(ParseFailure::TooDeep);
  if (p != text.size()) return std::unexpected(ParseFailure::Syntax);
  UserInputAst result = tree ? std::move(*tree) : UserInputAst::empty_clause();
  flatten_top_level(result);
  return std::pair{text.substr(p), std::move(result)};
}

}  // namespace

std::optional<std::pair<std::string_view, UserInputAst>> parse_to_ast(std::string_view text) {
  auto parsed = parse_whole(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<UserInputAst> parse_query(std::string_view text) {
  auto parsed = parse_whole(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->second);
}

std::expected<UserInputAst, ParseFailure> parse_query_or_failure(std::string_view text) {
  auto parsed = parse_whole(text);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->second);
}

}  // namespace kestrow_query_grammar::query_grammar
