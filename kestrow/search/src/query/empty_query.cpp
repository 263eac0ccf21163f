#include "kestrow/query/empty_query.h"

namespace kestrow::query {

Result<BoxedScorer> EmptyWeight::scorer(const index::SegmentReader&, float) const {
  return std::make_unique<EmptyScorer>();
}

Result<Explanation> EmptyWeight::explain(const index::SegmentReader&, DocId doc) const {
  return std::unexpected(not_matching_error(doc));
}

Result<BoxedWeight> EmptyQuery::weight(const ScoringMode&) const {
  return std::make_unique<EmptyWeight>();
}

Result<uint64_t> EmptyQuery::count(const core::Searcher&) const { return uint64_t{0}; }

}  // namespace kestrow::query
