// MergeOperation: a merge in flight, tracked in the segment updater's inventory while any copy
// lives; the ids of all live operations are the segments in merge, which the merge policy is not
// offered again. The inventory can wait until no operation is left.
#pragma once

#include <vector>

#include "kestrow/files/inventory.h"
#include "kestrow/indexing/indexer/activity_counter.h"
#include "kestrow/indexing/indexer/operation.h"
#include "kestrow/indexing/indexer/segment_register.h"
#include "kestrow/segment/index/segment_id.h"

namespace kestrow::indexing::indexer {

struct InnerMergeOperation {
  Opstamp target_opstamp = 0;
  std::vector<segment::index::SegmentId> segment_ids;
  ActivityCounter::Token in_flight;
};

using MergeOperation = TrackedObject<InnerMergeOperation>;

class MergeOperationInventory {
 public:
  MergeOperation track(Opstamp target, std::vector<segment::index::SegmentId> ids) const {
    return inventory_.track(InnerMergeOperation{target, std::move(ids), in_flight_.enter()});
  }
  // The ids of the segments of every live operation.
  SegmentIdSet segment_in_merge() const {
    SegmentIdSet out;
    for (const auto& op : inventory_.list())
      out.insert(op->segment_ids.begin(), op->segment_ids.end());
    return out;
  }
  // Blocks until every operation is dropped, including those started meanwhile.
  void wait_until_none() const { in_flight_.wait_idle(); }

 private:
  Inventory<InnerMergeOperation> inventory_;
  ActivityCounter in_flight_;
};

}  // namespace kestrow::indexing::indexer
