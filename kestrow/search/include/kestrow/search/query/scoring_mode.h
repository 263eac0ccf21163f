// ScoringMode: whether a query is compiled with scoring, and what it may read while compiled.
//
// Enabled: the searcher and the BM25 statistics provider to take corpus statistics from (built
// from a searcher alone, the searcher is its own provider). Disabled: the schema and optionally
// the searcher. The referenced searcher and provider must outlive the mode (it lives for one weight
// construction).
#pragma once

#include "kestrow/documents/schema/schema.h"
#include "kestrow/formats/query/bm25.h"

namespace kestrow::search::core {
class Searcher;
}

namespace kestrow::search::query {

using formats::query::Bm25StatisticsProvider;

class ScoringMode {
 public:
  static ScoringMode enabled_from_searcher(const core::Searcher& searcher);
  static ScoringMode enabled_from_statistics_provider(const Bm25StatisticsProvider& statistics,
                                                      const core::Searcher& searcher);
  static ScoringMode disabled_from_schema(documents::schema::Schema schema);
  static ScoringMode disabled_from_searcher(const core::Searcher& searcher);

  bool is_scoring_enabled() const { return statistics_ != nullptr; }
  // The searcher's schema when there is a searcher.
  const documents::schema::Schema& schema() const { return schema_; }
  // Always present when scoring is enabled.
  const core::Searcher* searcher() const { return searcher_; }
  // Present exactly when scoring is enabled.
  const Bm25StatisticsProvider* statistics_provider() const { return statistics_; }

 private:
  ScoringMode(documents::schema::Schema schema, const core::Searcher* searcher,
              const Bm25StatisticsProvider* statistics)
      : schema_(std::move(schema)), searcher_(searcher), statistics_(statistics) {}

  documents::schema::Schema schema_;
  const core::Searcher* searcher_;
  const Bm25StatisticsProvider* statistics_;
};

}  // namespace kestrow::search::query
