/*
 * A query that matches nothing: counts are zero, explaining a document yields the not-matching
 * error, and iteration succeeds without touching the segment. Segment, boost, threshold and
 * scoring mode are all ignored.
 */
#include "kestrow/query/empty_query.h"

namespace kestrow::query {

Result<BoxedScorer> EmptyWeight::scorer(const index::SegmentReader&, float) const {
  return std::make_unique<EmptyScorer>();
}

Result<Explanation> EmptyWeight::explain(const index::SegmentReader&, DocId doc) const {
  return std::unexpected(not_matching_error(doc));
}

Result<uint32_t> EmptyWeight::count(const index::SegmentReader&) const { return 0u; }

Result<void> EmptyWeight::for_each(const index::SegmentReader&, ScoredDocCallback) const {
  return {};
}

Result<void> EmptyWeight::for_each_no_score(const index::SegmentReader&,
                                            DocBlockCallback callback) const {
  // The callback still runs once, with an empty block, so it has to cope with a span of size zero.
  callback(std::span<const DocId>());
  return {};
}

Result<void> EmptyWeight::for_each_pruning(float, const index::SegmentReader&,
                                           PruningCallback) const {
  return {};
}

Result<BoxedWeight> EmptyQuery::weight(const ScoringMode&) const {
  return std::make_unique<EmptyWeight>();
}

Result<uint64_t> EmptyQuery::count(const core::Searcher&) const { return uint64_t{0}; }

}  // namespace kestrow::query
