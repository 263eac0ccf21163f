#pragma once
// One benchmark query: its kind and its terms, already in the form the benchmarks' tokenizer
// gives them (lower-cased words). Every engine turns the same Query into its own query form, so all of
// them answer the same question.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench_corpus {

enum class QueryKind : uint8_t {
  Term,     // one term
  Or,       // any of 2 to 4 terms
  And,      // all of 2 or 3 terms
  Phrase2,  // two terms at consecutive positions
  Phrase3,  // three terms at consecutive positions
  And3,     // all of exactly 3 terms
  Or3,      // any of exactly 3 terms
};

// The three-word kinds come last, so that the kinds before them draw the same queries as a set
// without them.
inline constexpr std::array<QueryKind, 7> kAllKinds = {
    QueryKind::Term,    QueryKind::Or,   QueryKind::And, QueryKind::Phrase2,
    QueryKind::Phrase3, QueryKind::And3, QueryKind::Or3};

// "term", "or", "and", "phrase2", "phrase3", "and3", "or3".
std::string_view kind_name(QueryKind kind);

inline bool is_phrase(QueryKind kind) {
  return kind == QueryKind::Phrase2 || kind == QueryKind::Phrase3;
}
// Every term must match (and, and3).
inline bool is_conjunction(QueryKind kind) {
  return kind == QueryKind::And || kind == QueryKind::And3;
}
// Any term may match (or, or3).
inline bool is_disjunction(QueryKind kind) {
  return kind == QueryKind::Or || kind == QueryKind::Or3;
}

struct Query {
  QueryKind kind = QueryKind::Term;
  std::vector<std::string> terms;

  friend bool operator==(const Query&, const Query&) = default;
};

// The query in the engine's query language: «t», «a OR b OR c», «a AND b», «"a b c"». Terms are
// made of letters and digits only (the tokenizer's words), so none needs escaping.
std::string query_text(const Query& query);

}  // namespace bench_corpus
