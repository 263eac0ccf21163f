// MergePolicy: decides which segments of one register are merged together. Policies are immutable
// and shared between threads.
#pragma once

#include <string>
#include <vector>

#include "kestrow/index/segment_id.h"
#include "kestrow/index/segment_meta.h"

namespace kestrow::indexer {

// Segments proposed to be merged into one.
struct MergeCandidate {
  std::vector<index::SegmentId> segment_ids;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  virtual std::string debug_string() const = 0;
  virtual std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<index::SegmentMeta>& segments) const = 0;
};

}  // namespace kestrow::indexer
