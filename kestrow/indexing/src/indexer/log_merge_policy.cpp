/*
 * Groups segments of similar size into levels and proposes levels for merging.
 * compute_merge_candidates drops segments with too many live documents, walks the rest from
 * largest to smallest max_doc and opens a new level when the log2 size falls far enough. A closed
 * level becomes one candidate if it has enough segments or one with too high a share of deletes.
 */
#include "kestrow/indexing/indexer/log_merge_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "kestrow_common/debug_fmt.h"

namespace kestrow::indexing::indexer {

std::string LogMergePolicy::debug_string() const {
  return fmt::format(
      "LogMergePolicy {{ min_num_segments: {}, max_docs_before_merge: {}, min_layer_size: {}, "
      "level_log_size: {}, del_docs_ratio_before_merge: {} }}",
      min_num_segments, max_docs_before_merge, min_layer_size,
      kestrow_common::debug_float(level_log_size),
      kestrow_common::debug_float(del_docs_ratio_before_merge));
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(
    const std::vector<segment::index::SegmentMeta>& segments) const {
  std::vector<const segment::index::SegmentMeta*> kept;
  for (const auto& s : segments) {
    if (static_cast<uint32_t>(s.num_docs()) <= static_cast<uint32_t>(max_docs_before_merge))
      kept.push_back(&s);
  }
  if (kept.empty()) return {};
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto* a, const auto* b) { return a->max_doc() > b->max_doc(); });

  auto deleted_ratio_too_high = [&](const segment::index::SegmentMeta& s) {
    // Avoids dividing by zero for an empty segment.
    if (s.max_doc() == 0) return false;
    const float ratio = static_cast<float>(s.num_deleted_docs()) / static_cast<float>(s.max_doc());
    return ratio > del_docs_ratio_before_merge;
  };

  std::vector<MergeCandidate> out;
  std::vector<const segment::index::SegmentMeta*> level;
  auto close_level = [&] {
    if (level.empty()) return;
    const bool qualifies = level.size() >= min_num_segments ||
                           std::any_of(level.begin(), level.end(),
                                       [&](const auto* s) { return deleted_ratio_too_high(*s); });
    if (qualifies) {
      MergeCandidate c;
      for (const auto* s : level) c.segment_ids.push_back(s->id());
      out.push_back(std::move(c));
    }
    level.clear();
  };

  // The huge start value makes the first segment open a level; closing the empty one before it
  // does nothing.
  double running = std::numeric_limits<double>::max();
  for (const auto* s : kept) {
    const double size_key = std::log2(static_cast<double>(std::max(s->num_docs(), min_layer_size)));
    // running stays at the level's first size: with level_log_size 0.75, 1000 documents (9.97)
    // admit 700 (9.45) but not 500 (8.97).
    if (size_key < running - level_log_size) {
      close_level();
      running = size_key;
    }
    level.push_back(s);
  }
  close_level();
  return out;
}

}  // namespace kestrow::indexing::indexer
