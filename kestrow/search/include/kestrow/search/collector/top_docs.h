// TopDocs: the collector of the best-scoring documents of a query, at most `limit`, best first
// (score descending, then segment ordinal, then doc id ascending).
//
// Per segment it drives the weight's pruning loop with a TopNComputer and hands back, after every
// accepted hit, the computer's threshold (the lowest finite score while there is none), or with
// `with_exact_threshold` the limit-th best score taken so far, so that weights can skip what
// cannot enter the result; deleted documents are never taken. The merge
// pushes the segments' lists, in segment order, into one more computer. Immutable, reusable and
// shared between the threads that collect segments.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "kestrow/files/doc_address.h"
#include "kestrow/files/error.h"
#include "kestrow/search/collector/collector.h"

namespace kestrow::search::collector {

using ScoredDocs = std::vector<std::pair<float, DocAddress>>;

// The merge of per-segment lists: limit hits after skipping the best `offset`.
class TopCollector {
 public:
  // A limit of 0 is a broken caller contract: "Limit must be strictly greater than 0.".
  TopCollector(size_t limit, size_t offset);

  Result<ScoredDocs> merge_fruits(std::vector<ScoredDocs> segment_fruits) const;

  size_t limit() const { return limit_; }
  size_t offset() const { return offset_; }

 private:
  size_t limit_;
  size_t offset_;
};

class TopDocs {
 public:
  using Fruit = ScoredDocs;
  using ChildFruit = ScoredDocs;

  // A limit of 0 is a broken caller contract: "Limit must be strictly greater than 0.".
  static TopDocs with_limit(size_t limit) { return TopDocs(TopCollector(limit, 0)); }
  // The same collector handing back, once `limit` hits of a segment are in, the limit-th best
  // score taken so far instead of the computer's threshold (which trails it by up to `limit`
  // hits): the same result, with fewer documents scored and fewer positions read on the way. The
  // cost is a heap update per accepted hit.
  TopDocs with_exact_threshold() const {
    TopDocs out = *this;
    out.exact_threshold_ = true;
    return out;
  }

  bool requires_scoring() const { return true; }
  Result<ChildFruit> collect_segment(const query::Weight& weight, uint32_t segment_ord,
                                     const segment::index::SegmentReader& reader) const;
  Result<Fruit> merge_fruits(std::vector<ChildFruit> segment_fruits) const {
    return collector_.merge_fruits(std::move(segment_fruits));
  }

  size_t limit() const { return collector_.limit(); }

 private:
  explicit TopDocs(TopCollector collector) : collector_(collector) {}
  TopCollector collector_;
  bool exact_threshold_ = false;
};

static_assert(Collector<TopDocs>);

}  // namespace kestrow::search::collector

namespace kestrow {
using search::collector::TopDocs;
}  // namespace kestrow
