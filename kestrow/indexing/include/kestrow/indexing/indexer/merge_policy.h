// MergePolicy: decides which segments of one register are merged together. Policies are immutable
// and shared between threads.
#pragma once

#include <string>
#include <vector>

#include "kestrow/segment/index/segment_id.h"
#include "kestrow/segment/index/segment_meta.h"

namespace kestrow::indexing::indexer {

// Segments proposed to be merged into one.
struct MergeCandidate {
  std::vector<segment::index::SegmentId> segment_ids;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  virtual std::string debug_string() const = 0;
  virtual std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<segment::index::SegmentMeta>& segments) const = 0;
};

}  // namespace kestrow::indexing::indexer
