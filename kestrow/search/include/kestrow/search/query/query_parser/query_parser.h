// QueryParser: query text to one boxed Query over the fields of a schema.
//
// The grammar parses the text strictly (any failure: "Syntax Error: <text>"; nesting past the
// grammar's cap: "Unsupported query: The query is nested too deeply ..."); the tree is then
// resolved leniently: field names against the schema, words through each field's tokenizer into
// terms, every error collected while the rest of the tree goes on; the first error in reading
// order (depth first, left to right, "Only excluding terms given" after all others) is the
// result. A resolved tree is all-negative, and so refused, when no clause in it is a word that
// gave a term and is not excluded, judged before trimming: a lone word without a term is the empty
// query, but "-..." and "...^2" are excluding only. Otherwise the resolved tree is trimmed of
// empty clauses, the repeats of a word or phrase
// within a clause are merged into one clause boosted by their number (an excluded one is kept
// once), so that a query costs what its distinct words cost, and the tree is built into term,
// phrase, phrase-prefix, fuzzy, range, term-set, boolean, boost, all and empty queries. The grammar's
// nesting cap bounds the recursion here too. Parsing never changes the parser, so parses may run
// on several threads at once.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kestrow/documents/schema/schema.h"
#include "kestrow/documents/tokenizer/text_analyzer.h"
#include "kestrow/search/query/query.h"
#include "kestrow/search/query/query_parser/logical_ast.h"

namespace kestrow::segment::index {
class IndexCore;
}

namespace kestrow::search::query::query_parser {

class QueryParserError {
 public:
  enum class Kind : uint8_t {
    InvalidSyntax,
    Unsupported,
    MissingField,
    BadInteger,
    BadBase64,
    BadFloat,
    BadBool,
    OnlyExcluding,
    NoDefaultField,
    FieldNotSearchable,
    NoPositions,
    PrefixNeedsTwoTerms,
    TokenizerNotFound,
    BadDate,
    BadFacet,
    BadIpAddress,
  };
  QueryParserError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  // The display text ("Syntax Error: ...", "Field does not exist: 'x'", ...).
  const std::string& to_string() const { return text_; }
  friend bool operator==(const QueryParserError&, const QueryParserError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// The fuzzy setting of one field.
struct Fuzzy {
  bool prefix = false;
  uint8_t distance = 1;
  bool transposition_cost_one = true;
};

class QueryParser {
 public:
  QueryParser(documents::schema::Schema schema,
              std::vector<documents::schema::Field> default_fields,
              documents::tokenizer::TokenizerManager tokenizers)
      : schema_(std::move(schema)),
        search_fields_(std::move(default_fields)),
        tokenizers_(std::move(tokenizers)) {}
  // The index's schema and tokenizers.
  static QueryParser for_index(const segment::index::IndexCore& index,
                               std::vector<documents::schema::Field> default_fields);

  // Clauses written without an operator are Must instead of Should.
  void set_conjunction_by_default() { and_by_default_ = true; }
  void set_field_boost(documents::schema::Field field, float boost) {
    field_boosts_[field] = boost;
  }
  void set_field_fuzzy(documents::schema::Field field, Fuzzy fuzzy) {
    fuzzy_fields_[field] = fuzzy;
  }

  std::expected<BoxedQuery, QueryParserError> parse_query(std::string_view text) const;

 private:
  friend class Resolver;

  documents::schema::Schema schema_;
  std::vector<documents::schema::Field> search_fields_;
  documents::tokenizer::TokenizerManager tokenizers_;
  bool and_by_default_ = false;
  std::map<documents::schema::Field, float> field_boosts_;
  std::map<documents::schema::Field, Fuzzy> fuzzy_fields_;
};

}  // namespace kestrow::search::query::query_parser
