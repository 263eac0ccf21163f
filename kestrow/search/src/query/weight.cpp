/*
 * Supplies the default ways to run a weight over a segment, each built on the virtual scorer()
 * with a boost of 1. A subclass thus needs only its own scorer, and may override a default where
 * it knows a shorter way, as TermWeight does for counting and pruning.
 */
#include "kestrow/search/query/weight.h"

#include <string>

#include "kestrow/segment/index/segment_reader.h"

namespace kestrow::search::query {

using formats::query::DocId;
using segment::query::DocBlockCallback;

KestrowError not_matching_error(DocId doc) {
  return KestrowError::invalid_argument("Document #(" + std::to_string(doc) + ") does not match");
}

Result<uint32_t> Weight::count(const segment::index::SegmentReader& reader) const {
  auto built = scorer(reader, 1.0f);
  if (!built) return std::unexpected(std::move(built.error()));
  // Deleted documents remain in what the scorer yields, so they are filtered out here; without an
  // alive bit set every match counts.
  if (const formats::fastfield::AliveBitSet* alive = reader.alive_bitset())
    return (*built)->count(*alive);
  return (*built)->count_including_deleted();
}

Result<void> Weight::for_each(const segment::index::SegmentReader& reader,
                              ScoredDocCallback callback) const {
  return run_on_built(scorer(reader, 1.0f), [&](Scorer& s) { for_each_scored_doc(s, callback); });
}

Result<void> Weight::for_each_no_score(const segment::index::SegmentReader& reader,
                                       DocBlockCallback callback) const {
  return run_on_built(scorer(reader, 1.0f), [&](Scorer& s) { for_each_doc_block(s, callback); });
}

// Uses no score bounds, so it works for any scorer; the threshold is the starting value, and the
// callback returns the one to use next.
Result<void> Weight::for_each_pruning(float threshold, const segment::index::SegmentReader& reader,
                                      PruningCallback callback) const {
  return run_on_built(scorer(reader, 1.0f),
                      [&](Scorer& s) { for_each_pruned_doc(threshold, s, callback); });
}

}  // namespace kestrow::search::query
