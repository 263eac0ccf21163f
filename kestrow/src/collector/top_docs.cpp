/*
 * Collects the best scoring documents in two stages. For one segment, collect_segment takes hits
 * from Weight::for_each_pruning, keeps the best limit + offset of them and adds the segment
 * ordinal to each document id. merge_fruits then ranks the lists of all segments together and only
 * there drops the first offset hits, since a segment cannot know their global rank.
 */
#include "kestrow/collector/top_docs.h"

#include <limits>

#include "kestrow/collector/top_n_computer.h"
#include "kestrow/index/segment_reader.h"
#include "kestrow/query/weight.h"
#include "kestrow_common/assert.h"

namespace kestrow::collector {

namespace {
// The most negative finite float, so negative scores pass too; min() would be the smallest
// positive normal value.
constexpr float kLowest = std::numeric_limits<float>::lowest();
}  // namespace

TopCollector::TopCollector(size_t limit, size_t offset) : limit_(limit), offset_(offset) {
  KESTROW_ASSERT(limit >= 1, "Limit must be strictly greater than 0.");
}

Result<ScoredDocs> TopCollector::merge_fruits(std::vector<ScoredDocs> segment_fruits) const {
  TopNComputer<DocAddress> computer(limit_ + offset_);
  for (const ScoredDocs& fruit : segment_fruits) {
    for (const auto& [score, address] : fruit) computer.push(score, address);
  }
  std::vector<ComparableDoc<DocAddress>> sorted = std::move(computer).into_sorted_vec();
  ScoredDocs out;
  if (sorted.size() > offset_) out.reserve(sorted.size() - offset_);
  // With limit 5 and offset 10, up to 15 hits are ranked and ranks 10 to 14 returned. With 10 hits
  // or fewer the result is empty.
  for (size_t i = offset_; i < sorted.size(); ++i) out.emplace_back(sorted[i].score, sorted[i].doc);
  return out;
}

Result<ScoredDocs> TopDocs::collect_segment(const query::Weight& weight, uint32_t segment_ord,
                                            const index::SegmentReader& reader) const {
  TopNComputer<query::DocId> computer(collector_.limit() + collector_.offset());
  Result<void> collected;
  if (const fastfield::AliveBitSet* alive = reader.alive_bitset()) {
    float last_threshold = kLowest;
    collected = weight.for_each_pruning(kLowest, reader, [&](query::DocId doc, float score) {
      // A deleted document must not enter the computer, but the callback still owes a threshold,
      // so it repeats the last one.
      if (!alive->is_alive(doc)) return last_threshold;
      computer.push(score, doc);
      last_threshold = computer.threshold().value_or(kLowest);
      return last_threshold;
    });
  } else {
    collected = weight.for_each_pruning(kLowest, reader, [&](query::DocId doc, float score) {
      computer.push(score, doc);
      return computer.threshold().value_or(kLowest);
    });
  }
  if (!collected) return std::unexpected(std::move(collected.error()));
  std::vector<ComparableDoc<query::DocId>> sorted = std::move(computer).into_sorted_vec();
  ScoredDocs out;
  out.reserve(sorted.size());
  for (const auto& hit : sorted) out.emplace_back(hit.score, DocAddress{segment_ord, hit.doc});
  return out;
}

}  // namespace kestrow::collector
