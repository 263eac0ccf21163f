/*
 * Builds the modes from which queries make their weights: a schema with optional searcher and
 * statistics pointers, where null statistics mean no scoring. The pointers carry no ownership, so
 * what they point to must outlive the mode.
 */
#include "kestrow/search/query/scoring_mode.h"

#include "kestrow/search/core/searcher.h"

namespace kestrow::search::query {

using formats::query::Bm25StatisticsProvider;

// Giving the searcher in both roles lets TermQuery recognise it by address and keep the dictionary
// entries it looks up.
ScoringMode ScoringMode::enabled_from_searcher(const core::Searcher& searcher) {
  return ScoringMode(searcher.schema(), &searcher, &searcher);
}

ScoringMode ScoringMode::enabled_from_statistics_provider(const Bm25StatisticsProvider& statistics,
                                                          const core::Searcher& searcher) {
  return ScoringMode(searcher.schema(), &searcher, &statistics);
}

ScoringMode ScoringMode::disabled_from_schema(documents::schema::Schema schema) {
  return ScoringMode(std::move(schema), nullptr, nullptr);
}

ScoringMode ScoringMode::disabled_from_searcher(const core::Searcher& searcher) {
  return ScoringMode(searcher.schema(), &searcher, nullptr);
}

}  // namespace kestrow::search::query
