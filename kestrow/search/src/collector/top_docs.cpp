#include "kestrow/search/collector/top_docs.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "kestrow/search/collector/top_n_computer.h"
#include "kestrow/search/query/weight.h"
#include "kestrow/segment/index/segment_reader.h"
#include "kestrow_common/assert.h"

namespace kestrow::search::collector {

namespace {
constexpr float kLowest = std::numeric_limits<float>::lowest();

// The k-th best score taken so far. The pruning walks of a segment go forward through its
// documents, so a later document that only ties the k-th best ranks after it and can never enter:
// once k scores are in, the k-th best is the exact threshold, which the computer's own (the best
// score its last truncation dropped) trails behind by up to k hits.
class KthBestScore {
 public:
  explicit KthBestScore(size_t k) : k_(k) { heap_.reserve(k); }

  // Takes an offered score and returns the threshold: the k-th best once there are k, never below
  // `floor`. NaN scores are left out (they rank below every other score).
  float push(float score, float floor) {
    if (!std::isnan(score)) {
      if (heap_.size() < k_) {
        heap_.push_back(score);
        std::push_heap(heap_.begin(), heap_.end(), std::greater<float>());
      } else if (score > heap_.front()) {
        std::pop_heap(heap_.begin(), heap_.end(), std::greater<float>());
        heap_.back() = score;
        std::push_heap(heap_.begin(), heap_.end(), std::greater<float>());
      }
    }
    if (heap_.size() < k_) return floor;
    return std::max(heap_.front(), floor);
  }

 private:
  size_t k_;
  std::vector<float> heap_;  // a min-heap of the best k scores
};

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
  for (size_t i = offset_; i < sorted.size(); ++i) out.emplace_back(sorted[i].score, sorted[i].doc);
  return out;
}

Result<ScoredDocs> TopDocs::collect_segment(const query::Weight& weight, uint32_t segment_ord,
                                            const segment::index::SegmentReader& reader) const {
  const size_t wanted = collector_.limit() + collector_.offset();
  TopNComputer<formats::query::DocId> computer(wanted);
  std::optional<KthBestScore> kth;
  if (exact_threshold_) kth.emplace(wanted);
  // Pushes an accepted hit and gives the threshold to hand back.
  const auto take = [&](formats::query::DocId doc, float score) {
    computer.push(score, doc);
    const float threshold = computer.threshold().value_or(kLowest);
    return kth ? kth->push(score, threshold) : threshold;
  };
  Result<void> collected;
  if (const formats::fastfield::AliveBitSet* alive = reader.alive_bitset()) {
    float last_threshold = kLowest;
    collected =
        weight.for_each_pruning(kLowest, reader, [&](formats::query::DocId doc, float score) {
          if (!alive->is_alive(doc)) return last_threshold;
          last_threshold = take(doc, score);
          return last_threshold;
        });
  } else {
    collected = weight.for_each_pruning(kLowest, reader, take);
  }
  if (!collected) return std::unexpected(std::move(collected.error()));
  std::vector<ComparableDoc<formats::query::DocId>> sorted = std::move(computer).into_sorted_vec();
  ScoredDocs out;
  out.reserve(sorted.size());
  for (const auto& hit : sorted) out.emplace_back(hit.score, DocAddress{segment_ord, hit.doc});
  return out;
}

}  // namespace kestrow::search::collector
