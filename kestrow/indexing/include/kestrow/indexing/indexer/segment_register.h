// SegmentRegister: one list of segments (committed or uncommitted) keyed by segment id. Its order
// is unspecified; nothing may depend on it.
#pragma once

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrow/indexing/indexer/segment_entry.h"

namespace kestrow::indexing::indexer {

using SegmentIdSet = std::unordered_set<segment::index::SegmentId>;

class SegmentRegister {
 public:
  SegmentRegister() = default;
  // One entry per meta, each with its own copy of the cursor and no bit set.
  SegmentRegister(const std::vector<segment::index::SegmentMeta>& metas,
                  const DeleteCursor& cursor);

  void add_segment_entry(SegmentEntry entry);  // replaces an entry of the same id
  void remove_segment(const segment::index::SegmentId& id) { entries_.erase(id); }
  void clear() { entries_.clear(); }
  bool contains_all(const std::vector<segment::index::SegmentId>& ids) const;
  std::optional<SegmentEntry> get(const segment::index::SegmentId& id) const;
  std::vector<SegmentEntry> segment_entries() const;
  std::vector<segment::index::SegmentMeta> segment_metas() const;
  std::vector<segment::index::SegmentId> segment_ids() const;
  // The metas of the entries whose id is not in `in_merge`.
  std::vector<segment::index::SegmentMeta> get_mergeable_segments(
      const SegmentIdSet& in_merge) const;
  size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<segment::index::SegmentId, SegmentEntry> entries_;
};

}  // namespace kestrow::indexing::indexer
