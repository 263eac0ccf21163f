/*
 * Builds counting and iteration on top of scorer(), so a weight that can make a scorer gets them
 * all. Each call makes a fresh scorer for the segment, runs one loop over it and drops it; if the
 * scorer cannot be built, the error is returned before any callback runs.
 */
#include "kestrow/query/weight.h"

#include <string>

#include "kestrow/index/segment_reader.h"

namespace kestrow::query {

KestrowError not_matching_error(DocId doc) {
  return KestrowError::invalid_argument("Document #(" + std::to_string(doc) + ") does not match");
}

Result<uint32_t> Weight::count(const index::SegmentReader& reader) const {
  auto built = scorer(reader, 1.0f);
  if (!built) return std::unexpected(std::move(built.error()));
  // A null bitset means there is nothing to filter by, so the plain count is enough. The iteration
  // methods below never consult the bitset.
  if (const fastfield::AliveBitSet* alive = reader.alive_bitset()) return (*built)->count(*alive);
  return (*built)->count_including_deleted();
}

namespace {

// Runs the loop over the weight's scorer of the segment, built with boost 1.0.
template <typename Loop>
Result<void> over_scorer(const Weight& weight, const index::SegmentReader& reader, Loop&& loop) {
  auto built = weight.scorer(reader, 1.0f);
  if (!built) return std::unexpected(std::move(built.error()));
  // The loop's result is not looked at, so only a failed scorer build is reported.
  loop(**built);
  return {};
}

}  // namespace

Result<void> Weight::for_each(const index::SegmentReader& reader,
                              ScoredDocCallback callback) const {
  return over_scorer(*this, reader, [&](Scorer& s) { for_each_scored_doc(s, callback); });
}

Result<void> Weight::for_each_no_score(const index::SegmentReader& reader,
                                       DocBlockCallback callback) const {
  return over_scorer(*this, reader, [&](Scorer& s) { for_each_doc_block(s, callback); });
}

Result<void> Weight::for_each_pruning(float threshold, const index::SegmentReader& reader,
                                      PruningCallback callback) const {
  return over_scorer(*this, reader,
                     [&](Scorer& s) { for_each_pruned_doc(threshold, s, callback); });
}

}  // namespace kestrow::query
