/*
 * Maps segment ids to their entries and gives out copies of entries, metas or ids. A caller can
 * therefore change the register while it walks a result. The register takes no lock of its own;
 * SegmentManager holds its lock around the calls.
 */
#include "kestrow/indexing/indexer/segment_register.h"

namespace kestrow::indexing::indexer {

SegmentRegister::SegmentRegister(const std::vector<segment::index::SegmentMeta>& metas,
                                 const DeleteCursor& cursor) {
  for (const auto& meta : metas) add_segment_entry(SegmentEntry(meta, cursor, std::nullopt));
}

void SegmentRegister::add_segment_entry(SegmentEntry entry) {
  // The id is read before the entry is moved away. If the id is already present, the new entry
  // replaces the old one, so an id has one entry at most.
  const segment::index::SegmentId id = entry.segment_id();
  entries_.insert_or_assign(id, std::move(entry));
}

bool SegmentRegister::contains_all(const std::vector<segment::index::SegmentId>& ids) const {
  for (const auto& id : ids) {
    if (!entries_.contains(id)) return false;
  }
  return true;
}

std::optional<SegmentEntry> SegmentRegister::get(const segment::index::SegmentId& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<SegmentEntry> SegmentRegister::segment_entries() const {
  std::vector<SegmentEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

std::vector<segment::index::SegmentMeta> SegmentRegister::segment_metas() const {
  std::vector<segment::index::SegmentMeta> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry.meta());
  return out;
}

std::vector<segment::index::SegmentId> SegmentRegister::segment_ids() const {
  std::vector<segment::index::SegmentId> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(id);
  return out;
}

std::vector<segment::index::SegmentMeta> SegmentRegister::get_mergeable_segments(
    const SegmentIdSet& in_merge) const {
  std::vector<segment::index::SegmentMeta> out;
  // With a, b and c registered and b in in_merge, the metas of a and c are returned.
  for (const auto& [id, entry] : entries_) {
    if (!in_merge.contains(id)) out.push_back(entry.meta());
  }
  return out;
}

}  // namespace kestrow::indexing::indexer
