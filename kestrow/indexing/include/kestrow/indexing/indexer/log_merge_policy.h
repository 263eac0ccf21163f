// LogMergePolicy: groups segments into levels of similar size on a logarithmic scale and proposes
// a level once it holds `min_num_segments` segments (or one of them has too many deleted
// documents). Segments with more than `max_docs_before_merge` live documents take no part.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrow/indexing/indexer/merge_policy.h"

namespace kestrow::indexing::indexer {

class LogMergePolicy final : public MergePolicy {
 public:
  size_t min_num_segments = 8;
  size_t max_docs_before_merge = 10'000'000;
  uint32_t min_layer_size = 10'000;
  double level_log_size = 0.75;
  float del_docs_ratio_before_merge = 1.0f;

  // LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, ... }
  std::string debug_string() const override;
  std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<segment::index::SegmentMeta>& segments) const override;
};

}  // namespace kestrow::indexing::indexer
