/*
 * Turns query text into an executable query in stages. The grammar builds a syntax tree, Resolver
 * maps it onto schema fields and terms as a logical tree, and that tree is tested for being all
 * negative, trimmed, merged and converted. Resolver carries on after an error and gathers what it
 * meets in one list, of which parse_query returns the first. The order of the stages matters:
 * conversion asserts that no clause is empty, so trimming must precede it, and it moves the terms
 * out of the logical tree, so it comes last.
 */
#include "kestrow/search/query/query_parser/query_parser.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "kestrow/documents/schema/facet.h"
#include "kestrow/documents/schema/json_term_writer.h"
#include "kestrow/documents/schema/number_text.h"
#include "kestrow/search/query/all_query.h"
#include "kestrow/search/query/boolean_query.h"
#include "kestrow/search/query/boost_query.h"
#include "kestrow/search/query/empty_query.h"
#include "kestrow/search/query/fuzzy_term_query.h"
#include "kestrow/search/query/phrase_prefix_query.h"
#include "kestrow/search/query/phrase_query.h"
#include "kestrow/search/query/range_query.h"
#include "kestrow/search/query/term_query.h"
#include "kestrow/search/query/term_set_query.h"
#include "kestrow/segment/index/index_core.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_query_grammar/kestrow_query_grammar.h"

namespace kestrow::search::query::query_parser {

namespace grammar = kestrow_query_grammar;
using documents::schema::Field;
using documents::schema::FieldEntry;
using documents::schema::FieldType;
using documents::schema::Term;
using grammar::UserInputAst;
using grammar::UserInputBound;
using grammar::UserInputLeaf;
using grammar::UserInputLiteral;
using Kind = QueryParserError::Kind;
using Tag = FieldType::Tag;

LogicalAst LogicalAst::boosted(LogicalAst child, float boost) {
  // A boost within float epsilon of 1 adds no node. Callers can therefore pass 1.0 for "no boost",
  // and a word with a boost of 1 gets the same repeat key as the plain word.
  if (std::fabs(boost - 1.0f) < std::numeric_limits<float>::epsilon()) return child;
  return LogicalAst(Boost{std::make_unique<LogicalAst>(std::move(child)), boost});
}

QueryParser QueryParser::for_index(const segment::index::IndexCore& index,
                                   std::vector<documents::schema::Field> default_fields) {
  return QueryParser(index.schema(), std::move(default_fields), index.tokenizers());
}

namespace {

using Errors = std::vector<QueryParserError>;

QueryParserError error(Kind kind, std::string text) { return {kind, std::move(text)}; }

std::string int_error_text(documents::schema::IntErrorKind kind) {
  switch (kind) {
    case documents::schema::IntErrorKind::Empty:
      return "cannot parse integer from empty string";
    case documents::schema::IntErrorKind::InvalidDigit:
      return "invalid digit found in string";
    case documents::schema::IntErrorKind::PosOverflow:
      return "number too large to fit in target type";
    case documents::schema::IntErrorKind::NegOverflow:
      // The last kind leaves the switch for the shared return below, which gives the function a
      // value on every path.
      break;
  }
  return "number too small to fit in target type";
}

QueryParserError bad_integer(documents::schema::IntErrorKind kind) {
  return error(Kind::BadInteger, "Expected a valid integer: '" + int_error_text(kind) + "'");
}

// Returns 0 to 63 for a symbol of the alphabet and -1 for every other byte. '=' is among the
// latter, so a fill character anywhere but in the counted tail is refused by the decoder.
int base64_value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet, canonical "=" fill required, spare low bits zero.
std::expected<std::vector<uint8_t>, std::string> decode_base64(std::string_view text) {
  // Empty text passes this test and decodes to no bytes.
  if (text.size() % 4 != 0) return std::unexpected("Invalid input length.");
  size_t pad = 0;
  // Counts at most two fill characters: "TWE=" has one and "TQ==" two. In "A===" the first '='
  // stays inside the loop's range and is refused there as an invalid symbol at offset 1.
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    const int v = base64_value(static_cast<uint8_t>(text[i]));
    if (v < 0) {
      return std::unexpected("Invalid symbol " + std::to_string(static_cast<uint8_t>(text[i])) +
                             ", offset " + std::to_string(i) + ".");
    }
    // acc holds just the bits not yet written out. For "TQ==", T is 19 and Q is 16, so acc becomes
    // 19 * 64 + 16 = 1232 with 12 bits; the upper eight give byte 77 and the lower four, all zero,
    // stay behind.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Bits left over after the last whole byte must be zero, so that each byte string has one
  // spelling. "TQ==" leaves 0 and passes; "TR==" leaves 1 and is refused at offset 1. A nonzero
  // acc means at least one symbol was read, so the subtraction below cannot wrap.
  if (acc != 0) {
    const size_t last = text.size() - pad - 1;
    return std::unexpected("Invalid last symbol " +
                           std::to_string(static_cast<uint8_t>(text[last])) + ", offset " +
                           std::to_string(last) + ".");
  }
  return out;
}

// Decides whether a field can take words and phrases. Text and JSON fields need their text
// indexing options, a facet field qualifies as it is, and the other types go by their indexed
// flag.
bool is_searchable(const FieldEntry& entry) {
  const FieldType& t = entry.field_type();
  switch (t.tag()) {
    case Tag::Str:
    case Tag::JsonObject:
      return t.text_indexing() != nullptr;
    case Tag::Facet:
      return true;
    default:
      return entry.is_indexed();
  }
}

// Looser than is_searchable for the six types listed: a fast field that is not indexed can still
// serve ranges and sets, though a plain word on it is refused. Other types keep the stricter rule.
bool is_range_usable(const FieldEntry& entry) {
  switch (entry.field_type().tag()) {
    case Tag::U64:
    case Tag::I64:
    case Tag::F64:
    case Tag::Bool:
    case Tag::Date:
    case Tag::IpAddr:
      return entry.is_indexed() || entry.is_fast();
    default:
      return is_searchable(entry);
  }
}

// The term of a typed (non-text, non-JSON) value, or the error of its parser.
std::expected<Term, QueryParserError> typed_term(Field field, const FieldEntry& entry,
                                                 std::string_view text) {
  switch (entry.field_type().tag()) {
    case Tag::U64: {
      auto v = documents::schema::parse_u64(text);
      if (!v) return std::unexpected(bad_integer(v.error()));
      return Term::from_field_u64(field, *v);
    }
    case Tag::I64: {
      auto v = documents::schema::parse_i64(text);
      if (!v) return std::unexpected(bad_integer(v.error()));
      return Term::from_field_i64(field, *v);
    }
    case Tag::F64: {
      auto v = documents::schema::parse_f64(text);
      if (!v) {
        return std::unexpected(
            error(Kind::BadFloat, "Expected a float value: '" + std::string(text) + "'"));
      }
      return Term::from_field_f64(field, *v);
    }
    case Tag::Bool:
      // Only these two exact lowercase spellings pass; "True" and "1" are errors.
      if (text == "true" || text == "false") return Term::from_field_bool(field, text == "true");
      return std::unexpected(error(
          Kind::BadBool, "Expected a bool value: 'provided string was not `true` or `false`'"));
    case Tag::Date: {
      auto v = kestrow_common::DateTime::from_rfc3339(text);
      if (!v) return std::unexpected(error(Kind::BadDate, "The date field has an invalid format"));
      return Term::from_field_date(field, *v);
    }
    case Tag::Facet: {
      auto v = documents::schema::Facet::from_text(text);
      if (!v) {
        return std::unexpected(
            error(Kind::BadFacet, "The facet field is malformed: " + v.error().to_string()));
      }
      // The term is built from the facet's encoded form, not from the text as typed in the query.
      const std::string& encoded = v->encoded_str();
      return Term::with_bytes_and_field_and_payload(
          documents::schema::Type::Facet, field,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(encoded.data()),
                                   encoded.size()));
    }
    case Tag::Bytes: {
      auto v = decode_base64(text);
      if (!v)
        return std::unexpected(error(Kind::BadBase64, "Expected base64: '" + v.error() + "'"));
      return Term::from_field_bytes(field, *v);
    }
    case Tag::IpAddr: {
      auto v = kestrow_common::Ipv6Addr::parse(text);
      if (!v) {
        return std::unexpected(
            error(Kind::BadIpAddress, "The ip field is malformed: invalid IP address syntax"));
      }
      return Term::from_field_ip_addr(field, *v);
    }
    default:
      break;
  }
  // Both callers deal with these types beforehand: literals_for_leaf sends text and JSON to their
  // own methods, and boundary_term refuses JSON and tokenizes text. A new caller must do the same.
  KESTROW_ASSERT(false, "typed_term called on a text or JSON field");
  return std::unexpected(error(Kind::Unsupported, "Unsupported query: "));
}

}  // namespace

// The lenient resolution of one parse: trees and the errors met, in reading order.
class Resolver {
 public:
  explicit Resolver(const QueryParser& parser) : p_(parser) {}

  // Public because parse_query adds its own finding at the end and then takes the front entry.
  // Entries are only appended, so the front is the first error met.
  Errors errors;

  // Walks the syntax tree recursively and gives back a tree whatever happens; failures show only
  // in errors.
  LogicalAst resolve(const UserInputAst& ast) {
    if (const auto* clause = ast.as_clause()) {
      std::vector<std::pair<Occur, LogicalAst>> children;
      for (const auto& entry : clause->entries) {
        // An entry without a sign takes the parser's default. With and_by_default_ off, "a +b"
        // makes a Should and b Must; with it on, both are Must.
        const Occur occur = entry.occur.value_or(p_.and_by_default_ ? Occur::Must : Occur::Should);
        children.emplace_back(occur, resolve(entry.ast));
      }
      return LogicalAst::clause(std::move(children));
    }
    if (const auto* boost = ast.as_boost()) {
      return LogicalAst::boosted(resolve(*boost->ast), static_cast<float>(boost->factor));
    }
    auto leaf = resolve_leaf(*ast.as_leaf()->leaf);
    // A leaf that failed becomes an empty clause, so its siblings are still resolved and their
    // errors recorded too.
    if (!leaf) return LogicalAst::clause({});
    return std::move(*leaf);
  }

 private:
  // Dereferences the indexing options unchecked, so the entry must have passed is_searchable, or
  // is_range_usable for a text field, before this or analyzer is called.
  std::string tokenizer_name(const FieldEntry& entry) {
    return entry.field_type().text_indexing()->tokenizer;
  }

  std::expected<documents::tokenizer::TextAnalyzer, QueryParserError> analyzer(
      const FieldEntry& entry) {
    const std::string name = tokenizer_name(entry);
    auto a = p_.tokenizers_.get(name);
    if (!a) {
      return std::unexpected(error(Kind::TokenizerNotFound,
                                   "The tokenizer '" + kestrow_common::debug_quote(name) +
                                       "' for the field '" +
                                       kestrow_common::debug_quote(entry.name()) + "' is unknown"));
    }
    return std::move(*a);
  }

  // Returns nullopt only after adding at least one error. A word that merely yields no term is no
  // failure: it comes back as an empty clause and adds nothing to errors.
  std::optional<LogicalAst> resolve_leaf(const UserInputLeaf& leaf) {
    if (const auto* literal = leaf.get_if<UserInputLiteral>()) return resolve_literal(*literal);
    if (leaf.get_if<UserInputLeaf::All>()) return LogicalAst::literal(AllLiteral{});
    if (const auto* range = leaf.get_if<UserInputLeaf::Range>()) return resolve_range(*range);
    if (const auto* set = leaf.get_if<UserInputLeaf::Set>()) return resolve_set(*set);
    errors.push_back(
        error(Kind::Unsupported, "Unsupported query: Exists query are not supported."));
    return std::nullopt;
  }

  // One place to look for a word. The path is the part of the name that lies inside a JSON field;
  // it is empty when the field itself is meant, and later checks refuse a non-empty one on any
  // other type.
  struct Target {
    Field field;
    std::string path;
  };

  // Works in two steps: it picks the target fields, then turns the text into literals for each of
  // them. Without a field name the targets are all the default fields; with one, the schema
  // decides.
  std::optional<LogicalAst> resolve_literal(const UserInputLiteral& literal) {
    std::vector<Target> targets;
    if (!literal.field) {
      if (p_.search_fields_.empty()) {
        errors.push_back(error(Kind::NoDefaultField,
                               "No default field declared and no field specified in query"));
        return std::nullopt;
      }
      for (Field f : p_.search_fields_) targets.push_back({f, ""});
    } else if (auto found = p_.schema_.find_field(*literal.field)) {
      targets.push_back({found->first, std::string(found->second)});
    } else {
      // A name the schema cannot place is tried as a path inside each default JSON field that is
      // indexed. With such a field f and the unknown name "a.b", the target is f with path "a.b".
      // Only when no default field fits is the name reported as missing.
      for (Field f : p_.search_fields_) {
        const FieldEntry& entry = p_.schema_.get_field_entry(f);
        if (entry.field_type().tag() == Tag::JsonObject &&
            entry.field_type().json_object_options()->indexing) {
          targets.push_back({f, *literal.field});
        }
      }
      if (targets.empty()) {
        errors.push_back(
            error(Kind::MissingField, "Field does not exist: '" + *literal.field + "'"));
        return std::nullopt;
      }
    }
    std::vector<LogicalAst> nodes;
    for (const Target& t : targets) {
      auto literals =
          literals_for_leaf(t.field, t.path, literal.phrase, literal.slop, literal.prefix);
      // The remaining targets are still tried, but the recorded error makes parse_query fail as a
      // whole. A word searched in a default text field and a default u64 field must therefore be a
      // valid number as well.
      if (!literals) {
        errors.push_back(std::move(literals.error()));
        continue;
      }
      // The boost belongs to the field, so the same word can weigh differently in each target. It
      // wraps every literal separately.
      const auto boost = p_.field_boosts_.find(t.field);
      for (LogicalLiteral& l : *literals) {
        nodes.push_back(
            LogicalAst::boosted(LogicalAst::literal(std::move(l)),
                                boost == p_.field_boosts_.end() ? 1.0f : boost->second));
      }
    }
    // A single literal stands without a clause around it. Several become Should children, so a
    // match in one field is enough. None at all gives an empty clause, which trim removes later.
    if (nodes.size() == 1) return std::move(nodes[0]);
    std::vector<std::pair<Occur, LogicalAst>> children;
    for (LogicalAst& n : nodes) children.emplace_back(Occur::Should, std::move(n));
    return LogicalAst::clause(std::move(children));
  }

  // Checks the field and its path, then hands over by type. The result may hold no literal, one,
  // or, for JSON, two; the caller joins them.
  std::expected<std::vector<LogicalLiteral>, QueryParserError> literals_for_leaf(
      Field field, const std::string& path, const std::string& text, uint32_t slop, bool prefix) {
    const FieldEntry& entry = p_.schema_.get_field_entry(field);
    if (!is_searchable(entry)) {
      return std::unexpected(error(Kind::FieldNotSearchable,
                                   "The field '" + entry.name() + "' is not declared as indexed"));
    }
    const Tag tag = entry.field_type().tag();
    // Only JSON fields have an inside to address, so a path left over on another type means that
    // the full name does not exist.
    if (tag != Tag::JsonObject && !path.empty()) {
      return std::unexpected(
          error(Kind::MissingField, "Field does not exist: '" + entry.name() + "." + path + "'"));
    }
    if (tag == Tag::Str) return literals_for_str(field, entry, text, slop, prefix);
    if (tag == Tag::JsonObject) return literals_for_json(field, entry, path, text);
    auto term = typed_term(field, entry, text);
    if (!term) return std::unexpected(std::move(term.error()));
    return std::vector<LogicalLiteral>{TermLiteral{std::move(*term)}};
  }

  // The number of tokens, not the presence of quotes, decides the outcome: two or more make a
  // phrase, one makes a term and none makes nothing. A bare foo-bar is thus a phrase when the
  // tokenizer splits at the hyphen.
  std::expected<std::vector<LogicalLiteral>, QueryParserError> literals_for_str(
      Field field, const FieldEntry& entry, const std::string& text, uint32_t slop, bool prefix) {
    auto a = analyzer(entry);
    if (!a) return std::unexpected(std::move(a.error()));
    std::vector<std::pair<uint64_t, Term>> terms;
    auto stream = a->token_stream(text);
    while (stream.advance()) {
      const auto& token = stream.token();
      // Keeps the position the tokenizer gave instead of counting here, so a gap between tokens
      // carries over into the phrase.
      terms.emplace_back(token.position, Term::from_field_text(field, token.text));
    }
    if (terms.size() >= 2) {
      // Matching a phrase needs the positions of its terms, so a field indexed without them is
      // refused here, when the query is parsed. Single terms never reach this test.
      if (!documents::schema::has_positions(entry.field_type().text_indexing()->record)) {
        return std::unexpected(error(
            Kind::NoPositions, "The field '" + entry.name() + "' does not have positions indexed"));
      }
      return std::vector<LogicalLiteral>{PhraseLiteral{std::move(terms), slop, prefix}};
    }
    // Only the phrase form carries the prefix flag, so a prefix request with one token or none is
    // an error instead of a plain term.
    if (prefix) {
      return std::unexpected(
          error(Kind::PrefixNeedsTwoTerms,
                "The phrase '" + kestrow_common::debug_quote(text) +
                    "' does not produce at least two terms using the tokenizer '" +
                    kestrow_common::debug_quote(tokenizer_name(entry)) + "'"));
    }
    std::vector<LogicalLiteral> out;
    // With no token the list stays empty and no error arises.
    if (!terms.empty()) out.push_back(TermLiteral{std::move(terms[0].second)});
    return out;
  }

  // A JSON value carries its own type, which the query text does not reveal. The text is therefore
  // read both as a typed value, where it converts, and as a string; "42" can give two literals,
  // which the caller joins as alternatives.
  std::expected<std::vector<LogicalLiteral>, QueryParserError> literals_for_json(
      Field field, const FieldEntry& entry, const std::string& path, const std::string& text) {
    auto a = analyzer(entry);
    if (!a) return std::unexpected(std::move(a.error()));
    const documents::schema::JsonObjectOptions& options = *entry.field_type().json_object_options();
    std::vector<LogicalLiteral> out;
    Term buffer = Term::with_capacity(100);
    // The writer starts from the field and path, and both readings below go through it, so their
    // terms address the same place in the document.
    auto writer = documents::core::json_utils::JsonTermWriter::from_field_and_json_path(
        field, path, options.expand_dots_enabled, buffer);
    if (auto typed =
            documents::core::json_utils::convert_to_fast_value_and_get_term(writer, text)) {
      out.push_back(TermLiteral{std::move(*typed)});
    }
    auto terms = documents::core::json_utils::set_string_and_get_terms(writer, text, *a);
    // One token or none needs no positions, so this return comes before the positions test.
    if (terms.size() <= 1) {
      for (auto& [pos, term] : terms) out.push_back(TermLiteral{std::move(term)});
      return out;
    }
    // Failing here also gives up the typed term already placed in out.
    if (!documents::schema::has_positions(options.indexing->record)) {
      return std::unexpected(error(
          Kind::NoPositions, "The field '" + entry.name() + "' does not have positions indexed"));
    }
    out.push_back(PhraseLiteral{std::move(terms), 0, false});
    return out;
  }

  // Makes exactly one term from an end of a range or an element of a set. It reports errors by
  // return value, and the two callers add them to the list.
  std::expected<Term, QueryParserError> boundary_term(Field field, const std::string& path,
                                                      const std::string& text) {
    const FieldEntry& entry = p_.schema_.get_field_entry(field);
    if (!is_range_usable(entry)) {
      return std::unexpected(error(Kind::FieldNotSearchable,
                                   "The field '" + entry.name() + "' is not declared as indexed"));
    }
    const Tag tag = entry.field_type().tag();
    if (tag == Tag::JsonObject) {
      return std::unexpected(error(
          Kind::Unsupported, "Unsupported query: Range query are not supported on json field."));
    }
    // Reached only for types other than JSON, where a path has no meaning.
    if (!path.empty()) {
      return std::unexpected(
          error(Kind::Unsupported, "Unsupported query: Json path is not supported for field " +
                                       kestrow_common::debug_quote(entry.name())));
    }
    if (tag != Tag::Str) return typed_term(field, entry, text);
    auto a = analyzer(entry);
    if (!a) return std::unexpected(std::move(a.error()));
    std::vector<Term> terms;
    auto stream = a->token_stream(text);
    while (stream.advance()) terms.push_back(Term::from_field_text(field, stream.token().text));
    // A boundary is compared as a single term, so text giving no token or several is refused. With
    // a tokenizer that splits at spaces, "new york" cannot be a boundary.
    if (terms.size() != 1) {
      return std::unexpected(error(Kind::Unsupported,
                                   "Unsupported query: Range query boundary cannot have multiple "
                                   "tokens: " +
                                       kestrow_common::debug_quote(text) + "."));
    }
    return std::move(terms[0]);
  }

  // Records the missing field itself, so callers just return. Unlike resolve_literal, it does not
  // try the name as a path in the default JSON fields.
  std::optional<std::pair<Field, std::string>> find_field(const std::string& name) {
    auto found = p_.schema_.find_field(name);
    if (!found) {
      errors.push_back(error(Kind::MissingField, "Field does not exist: '" + name + "'"));
      return std::nullopt;
    }
    return std::pair<Field, std::string>(found->first, std::string(found->second));
  }

  std::optional<LogicalAst> resolve_range(const UserInputLeaf::Range& range) {
    if (!range.field) {
      errors.push_back(error(Kind::Unsupported,
                             "Unsupported query: Range query need to target a specific field."));
      return std::nullopt;
    }
    auto target = find_field(*range.field);
    if (!target) return std::nullopt;
    bool failed = false;
    // An open end and a lone "*" mean the same. On an error the returned unbounded value is a mere
    // placeholder: failed is set with it, so it never ends up in a literal.
    auto bound = [&](const UserInputBound& b) {
      if (b.is_unbounded() || b.text() == "*") return Bound<Term>::unbounded();
      auto term = boundary_term(target->first, target->second, b.text());
      if (!term) {
        errors.push_back(std::move(term.error()));
        failed = true;
        return Bound<Term>::unbounded();
      }
      return b.kind() == UserInputBound::Kind::Inclusive ? Bound<Term>::included(std::move(*term))
                                                         : Bound<Term>::excluded(std::move(*term));
    };
    // Both ends are resolved before giving up, lower first, so that two bad ends leave two errors
    // in reading order.
    Bound<Term> lower = bound(range.lower);
    Bound<Term> upper = bound(range.upper);
    if (failed) return std::nullopt;
    const FieldEntry& entry = p_.schema_.get_field_entry(target->first);
    return LogicalAst::literal(RangeLiteral{entry.name(), entry.field_type().value_type(),
                                            std::move(lower), std::move(upper)});
  }

  std::optional<LogicalAst> resolve_set(const UserInputLeaf::Set& set) {
    if (!set.field) {
      errors.push_back(error(Kind::Unsupported,
                             "Unsupported query: Set query need to target a specific field."));
      return std::nullopt;
    }
    auto target = find_field(*set.field);
    if (!target) return std::nullopt;
    std::vector<Term> terms;
    for (const std::string& element : set.elements) {
      auto term = boundary_term(target->first, target->second, element);
      // A bad element does not stop the loop, so each one is reported. The literal built from the
      // rest goes no further, since any recorded error ends the parse.
      if (!term) {
        errors.push_back(std::move(term.error()));
      } else {
        terms.push_back(std::move(*term));
      }
    }
    const FieldEntry& entry = p_.schema_.get_field_entry(target->first);
    return LogicalAst::literal(
        SetLiteral{target->first, entry.field_type().value_type(), std::move(terms)});
  }

  // Borrowed, not owned: the parser must outlive the resolver. parse_query keeps to this by making
  // the resolver a local of its own call.
  const QueryParser& p_;
};

namespace {

// Tells whether a tree has nothing that could select documents. A literal counts as positive, a
// boost follows its child, and an empty clause counts as negative.
bool all_negative(const LogicalAst& ast) {
  if (std::holds_alternative<LogicalAst::Literal>(ast.node())) return false;
  if (const auto* boost = std::get_if<LogicalAst::Boost>(&ast.node())) {
    return all_negative(*boost->child);
  }
  for (const auto& [occur, child] : std::get<LogicalAst::Clause>(ast.node()).children) {
    // A child under MustNot is not looked into. "-a" and "-a -b" are thus all negative, "-a b" is
    // not, and a doubly negated "-(-a)" still is.
    if (occur != Occur::MustNot && !all_negative(child)) return false;
  }
  return true;
}

// Drops clauses left without children, and boosts of what goes; false when the whole tree goes.
bool trim(LogicalAst& ast) {
  // A boost has no standing of its own, so it goes or stays with its child.
  if (auto* boost = std::get_if<LogicalAst::Boost>(&ast.node())) return trim(*boost->child);
  auto* clause = std::get_if<LogicalAst::Clause>(&ast.node());
  if (clause == nullptr) return true;
  std::vector<std::pair<Occur, LogicalAst>> kept;
  for (auto& [occur, child] : clause->children) {
    // Children are trimmed before their parent is judged, so emptiness travels upwards: a clause
    // holding only an empty clause loses it, becomes empty and goes as well.
    if (trim(child)) kept.emplace_back(occur, std::move(child));
  }
  clause->children = std::move(kept);
  return !clause->children.empty();
}

template <typename T>
void append_raw(std::string& key, T value) {
  // Copies the bytes as they lie in memory. Byte order does not matter, since keys are only
  // compared with others made during the same merge.
  key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void append_term(std::string& key, const Term& term) {
  const std::vector<uint8_t>& bytes = term.as_vec();
  // The length in front marks where the term ends, whatever bytes it contains, so two different
  // phrases cannot run together into one key.
  append_raw(key, static_cast<uint64_t>(bytes.size()));
  key.append(bytes.begin(), bytes.end());
}

// What a clause's child is known by among its siblings: its occur, the boosts around it and its
// term or phrase. Nothing for any other child.
std::optional<std::string> repeat_key(Occur occur, const LogicalAst& ast) {
  // The key grows from the outside in. A Should word boosted by 2 gives the occur byte, 'b', the
  // four bytes of 2.0f, 't', then the term's length and bytes.
  std::string key(1, static_cast<char>(occur));
  const LogicalAst* at = &ast;
  while (const auto* boost = std::get_if<LogicalAst::Boost>(&at->node())) {
    key += 'b';
    // Boosts are compared bit by bit, so two words merge only when their boosts are exactly equal.
    append_raw(key, std::bit_cast<uint32_t>(boost->boost));
    at = boost->child.get();
  }
  const auto* literal = std::get_if<LogicalAst::Literal>(&at->node());
  if (literal == nullptr) return std::nullopt;
  if (const auto* term = std::get_if<TermLiteral>(literal->literal.get())) {
    key += 't';
    append_term(key, term->term);
    return key;
  }
  if (const auto* phrase = std::get_if<PhraseLiteral>(literal->literal.get())) {
    // Prefix flag, slop and positions all go into the key, because phrases with the same terms but
    // different settings match different documents.
    key += phrase->prefix ? 'q' : 'p';
    append_raw(key, phrase->slop);
    for (const auto& [position, term] : phrase->terms) {
      append_raw(key, position);
      append_term(key, term);
    }
    return key;
  }
  // Ranges, sets and the match-all literal get no key and so are never merged, even when written
  // twice.
  return std::nullopt;
}

// Merges the repeats of a term or phrase among a clause's children (the same occur, the same
// boosts) into the first of them, boosted by their number: scores add up as before, while the
// query holds one clause per distinct word. A repeated excluded one is kept once.
void merge_repeats(LogicalAst& ast) {
  if (auto* boost = std::get_if<LogicalAst::Boost>(&ast.node())) {
    merge_repeats(*boost->child);
    return;
  }
  auto* clause = std::get_if<LogicalAst::Clause>(&ast.node());
  if (clause == nullptr) return;
  // Maps each key to the index in kept of its first holder. repeats runs parallel to kept, so
  // every push to one needs a push to the other.
  std::unordered_map<std::string, size_t> first;
  std::vector<std::pair<Occur, LogicalAst>> kept;
  std::vector<uint32_t> repeats;
  for (auto& [occur, child] : clause->children) {
    // Nested clauses are merged within themselves; their words are never matched against those of
    // the outer clause.
    merge_repeats(child);
    if (auto key = repeat_key(occur, child)) {
      // kept.size() is the index this child will take if its key is new. For a known key the map
      // stays as it was, the count goes up and the child is dropped.
      const auto [at, fresh] = first.try_emplace(std::move(*key), kept.size());
      if (!fresh) {
        ++repeats[at->second];
        continue;
      }
    }
    kept.emplace_back(occur, std::move(child));
    repeats.push_back(1);
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    // "a a b a" becomes a boosted by 3, and b. A word with its own boost is wrapped again: two of
    // a^2 give 2 * 2 = 4, the sum of the two. An excluded child adds no score, so its count is
    // ignored.
    if (repeats[i] > 1 && kept[i].first != Occur::MustNot) {
      kept[i].second =
          LogicalAst::boosted(std::move(kept[i].second), static_cast<float>(repeats[i]));
    }
  }
  clause->children = std::move(kept);
}

// Builds the final query for one literal and moves its terms out, so a literal can be converted
// only once.
BoxedQuery literal_query(LogicalLiteral& literal,
                         const std::map<documents::schema::Field, Fuzzy>& fuzzy_fields) {
  if (auto* term = std::get_if<TermLiteral>(&literal)) {
    // The fuzzy setting is looked up by field and for single terms only; the terms of a phrase are
    // matched as they stand.
    const auto fuzzy = fuzzy_fields.find(term->term.field());
    if (fuzzy != fuzzy_fields.end()) {
      const Fuzzy& f = fuzzy->second;
      if (f.prefix) {
        return std::make_unique<FuzzyTermQuery>(FuzzyTermQuery::new_prefix(
            std::move(term->term), f.distance, f.transposition_cost_one));
      }
      return std::make_unique<FuzzyTermQuery>(std::move(term->term), f.distance,
                                              f.transposition_cost_one);
    }
    return std::make_unique<TermQuery>(std::move(term->term),
                                       documents::schema::IndexRecordOption::WithFreqs);
  }
  if (auto* phrase = std::get_if<PhraseLiteral>(&literal)) {
    PhraseTerms terms;
    for (auto& [pos, term] : phrase->terms)
      terms.emplace_back(static_cast<size_t>(pos), std::move(term));
    if (phrase->prefix) return std::make_unique<PhrasePrefixQuery>(std::move(terms));
    return std::make_unique<PhraseQuery>(std::move(terms), phrase->slop);
  }
  if (auto* range = std::get_if<RangeLiteral>(&literal)) {
    return std::make_unique<RangeQuery>(
        RangeQuery::new_term_bounds(range->field, range->value_type, range->lower, range->upper));
  }
  if (auto* set = std::get_if<SetLiteral>(&literal)) {
    return std::make_unique<TermSetQuery>(std::move(set->terms));
  }
  // Only the match-all literal is left at this point. A new kind of literal would also land here
  // and match every document unless it gets a branch above.
  return std::make_unique<AllQuery>();
}

// Rebuilds the logical tree as queries, node by node and with the same occurs and boosts. It needs
// a trimmed tree and empties it of its terms on the way.
BoxedQuery convert(LogicalAst& ast, const std::map<documents::schema::Field, Fuzzy>& fuzzy_fields) {
  if (auto* clause = std::get_if<LogicalAst::Clause>(&ast.node())) {
    KESTROW_ASSERT(!clause->children.empty(), "Should not be empty after trimming");
    std::vector<std::pair<Occur, BoxedQuery>> clauses;
    for (auto& [occur, child] : clause->children) {
      clauses.emplace_back(occur, convert(child, fuzzy_fields));
    }
    return std::make_unique<BooleanQuery>(std::move(clauses));
  }
  if (auto* boost = std::get_if<LogicalAst::Boost>(&ast.node())) {
    return std::make_unique<BoostQuery>(convert(*boost->child, fuzzy_fields), boost->boost);
  }
  return literal_query(*std::get<LogicalAst::Literal>(ast.node()).literal, fuzzy_fields);
}

}  // namespace

std::expected<BoxedQuery, QueryParserError> QueryParser::parse_query(std::string_view text) const {
  auto ast = grammar::query_grammar::parse_query_or_failure(text);
  if (!ast) {
    // Excessive nesting has its own message, as such a query may be well formed; any other failure
    // quotes the whole text as a syntax error.
    if (ast.error() == grammar::query_grammar::ParseFailure::TooDeep) {
      return std::unexpected(error(
          Kind::Unsupported,
          fmt::format("Unsupported query: The query is nested too deeply (more than {} levels of "
                      "parentheses and NOT)",
                      grammar::query_grammar::MAX_NESTING_DEPTH)));
    }
    return std::unexpected(error(Kind::InvalidSyntax, "Syntax Error: " + std::string(text)));
  }
  Resolver resolver(*this);
  LogicalAst logical = resolver.resolve(*ast);
  // Only a tree that is itself the empty clause (the empty query, a lone word without a term) is
  // spared the excluding test; a clause of such words, or one under a sign or a boost, is
  // all-negative before trimming.
  const auto* top = std::get_if<LogicalAst::Clause>(&logical.node());
  if (!(top != nullptr && top->children.empty()) && all_negative(logical)) {
    resolver.errors.push_back(
        error(Kind::OnlyExcluding, "Invalid query: Only excluding terms given"));
  }
  // The excluding error was added last, so it surfaces only when resolving met no other. This test
  // must stay ahead of trimming, which would remove the empty clauses left by failed leaves and
  // let the rest run as if nothing had happened.
  if (!resolver.errors.empty()) return std::unexpected(std::move(resolver.errors.front()));
  // Nothing left to search for is a success: a lone word for which the tokenizer yields no token
  // gives an empty query and no error.
  if (!trim(logical)) return std::make_unique<EmptyQuery>();
  merge_repeats(logical);
  // Fuzzy settings enter only here, so the merge above has already compared the words as they were
  // resolved.
  return convert(logical, fuzzy_fields_);
}

}  // namespace kestrow::search::query::query_parser
