/*
 * Turns a Query into text: a short name for its kind, used in messages, and the query string meant
 * for the engine's parser. Terms go in exactly as stored, without escaping.
 */
#include "bench_corpus/query.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace bench_corpus {

std::string_view kind_name(QueryKind kind) {
  switch (kind) {
    case QueryKind::Term:
      return "term";
    case QueryKind::Or:
      return "or";
    case QueryKind::And:
      return "and";
    case QueryKind::Phrase2:
      return "phrase2";
    case QueryKind::Phrase3:
      return "phrase3";
    case QueryKind::And3:
      return "and3";
    case QueryKind::Or3:
      return "or3";
  }
  return "?";
}

// Joins the terms by kind: terms a and b give a OR b, a AND b, or "a b" in double quotes for a
// phrase. A Term query uses its first term alone, and with no terms gives an empty string.
std::string query_text(const Query& query) {
  switch (query.kind) {
    case QueryKind::Term:
      return query.terms.empty() ? std::string() : query.terms.front();
    case QueryKind::Or:
    case QueryKind::Or3:
      return fmt::format("{}", fmt::join(query.terms, " OR "));
    case QueryKind::And:
    case QueryKind::And3:
      return fmt::format("{}", fmt::join(query.terms, " AND "));
    case QueryKind::Phrase2:
    case QueryKind::Phrase3:
      return fmt::format("\"{}\"", fmt::join(query.terms, " "));
  }
  return {};
}

}  // namespace bench_corpus
