// SegmentManager: the uncommitted register (segments added since the last commit) and the
// committed one (the segments of the last commit), behind one read-write lock.
#pragma once

#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "kestrow/files/error.h"
#include "kestrow/indexing/indexer/segment_register.h"

namespace kestrow::indexing::indexer {

struct SegmentRegisters {
  SegmentRegister uncommitted;
  SegmentRegister committed;
};

enum class SegmentsStatus { Committed, Uncommitted };

class SegmentManager {
 public:
  // The metas committed, nothing uncommitted.
  SegmentManager(const std::vector<segment::index::SegmentMeta>& metas, const DeleteCursor& cursor)
      : registers_{SegmentRegister(), SegmentRegister(metas, cursor)} {}

  void add_segment(SegmentEntry entry);
  // Copies of the uncommitted entries followed by the committed ones.
  std::vector<SegmentEntry> segment_entries() const;
  // (committed metas not in merge, uncommitted metas not in merge)
  std::pair<std::vector<segment::index::SegmentMeta>, std::vector<segment::index::SegmentMeta>>
  get_mergeable_segments(const SegmentIdSet& in_merge) const;
  // Drops the committed segments without a live document, then lists the committed metas.
  std::vector<segment::index::SegmentMeta> committed_segment_metas();
  // Both registers cleared, these entries committed.
  void commit(std::vector<SegmentEntry> entries);
  // The register that holds every one of the ids (the uncommitted one first), or none.
  std::optional<SegmentsStatus> segments_status(
      const std::vector<segment::index::SegmentId>& ids) const;
  // Copies of the entries, all from the uncommitted register or all from the committed one;
  // InvalidArgument otherwise.
  Result<std::vector<SegmentEntry>> start_merge(
      const std::vector<segment::index::SegmentId>& ids) const;
  // Replaces the merged segments by the result in the register that holds them all;
  // InvalidArgument when neither does. Tells which register it was.
  Result<SegmentsStatus> end_merge(const std::vector<segment::index::SegmentId>& ids,
                                   std::optional<SegmentEntry> merged);
  void remove_all_segments();

  // The ids of each register (for tests and logs).
  std::pair<std::vector<segment::index::SegmentId>, std::vector<segment::index::SegmentId>>
  segment_ids() const;

 private:
  std::optional<SegmentsStatus> segments_status_locked(
      const std::vector<segment::index::SegmentId>& ids) const;
  SegmentRegister& register_of(SegmentsStatus status) {
    return status == SegmentsStatus::Committed ? registers_.committed : registers_.uncommitted;
  }
  const SegmentRegister& register_of(SegmentsStatus status) const {
    return status == SegmentsStatus::Committed ? registers_.committed : registers_.uncommitted;
  }

  mutable std::shared_mutex lock_;
  SegmentRegisters registers_;
};

}  // namespace kestrow::indexing::indexer
