// MergeOperation: a merge in flight, tracked in the segment updater's inventory while any copy
// lives; the ids of all live operations are the segments in merge, which the merge policy is not
// offered again.
#pragma once

#include <vector>

#include "kestrow/index/segment_id.h"
#include "kestrow/indexer/operation.h"
#include "kestrow/indexer/segment_register.h"
#include "kestrow/inventory.h"

namespace kestrow::indexer {

struct InnerMergeOperation {
  Opstamp target_opstamp = 0;
  std::vector<index::SegmentId> segment_ids;
};

using MergeOperation = TrackedObject<InnerMergeOperation>;

class MergeOperationInventory {
 public:
  MergeOperation track(Opstamp target, std::vector<index::SegmentId> ids) const {
    return inventory_.track(InnerMergeOperation{target, std::move(ids)});
  }
  // The ids of the segments of every live operation.
  SegmentIdSet segment_in_merge() const {
    SegmentIdSet out;
    for (const auto& op : inventory_.list())
      out.insert(op->segment_ids.begin(), op->segment_ids.end());
    return out;
  }

 private:
  Inventory<InnerMergeOperation> inventory_;
};

}  // namespace kestrow::indexer
