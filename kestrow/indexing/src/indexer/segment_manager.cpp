/*
 * Keeps the segments of an index in two registers, committed and uncommitted, behind one
 * reader-writer lock. New segments enter the uncommitted register, and a commit replaces the
 * contents of both with one list of committed entries. A merge takes two calls: start_merge hands
 * out copies of the sources, and end_merge later swaps them for the result in whichever register
 * holds them by then. Results are returned by value, so callers keep nothing that points into the
 * registers.
 */
#include "kestrow/indexing/indexer/segment_manager.h"

#include <mutex>

#include "kestrow_common/assert.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_common/logging.h"

namespace kestrow::indexing::indexer {

namespace {
constexpr const char* kSegmentManagerLog = "kestrow::indexer::segment_manager";
}  // namespace

void SegmentManager::add_segment(SegmentEntry entry) {
  std::unique_lock lock(lock_);
  registers_.uncommitted.add_segment_entry(std::move(entry));
}

std::vector<SegmentEntry> SegmentManager::segment_entries() const {
  std::shared_lock lock(lock_);
  std::vector<SegmentEntry> out = registers_.uncommitted.segment_entries();
  for (auto& e : registers_.committed.segment_entries()) out.push_back(std::move(e));
  return out;
}

std::pair<std::vector<segment::index::SegmentMeta>, std::vector<segment::index::SegmentMeta>>
SegmentManager::get_mergeable_segments(const SegmentIdSet& in_merge) const {
  std::shared_lock lock(lock_);
  return {registers_.committed.get_mergeable_segments(in_merge),
          registers_.uncommitted.get_mergeable_segments(in_merge)};
}

std::vector<segment::index::SegmentMeta> SegmentManager::committed_segment_metas() {
  {
    std::unique_lock lock(lock_);
    // segment_metas returns a vector of its own, so removing from the register does not disturb
    // this loop. A segment whose documents are all deleted, say 50 written and num_docs() now 0,
    // is dropped here and so is left out of the list returned below.
    for (const auto& meta : registers_.committed.segment_metas()) {
      if (meta.num_docs() == 0) registers_.committed.remove_segment(meta.id());
    }
  }
  std::shared_lock lock(lock_);
  return registers_.committed.segment_metas();
}

void SegmentManager::commit(std::vector<SegmentEntry> entries) {
  std::unique_lock lock(lock_);
  // The caller passes the full new state: a segment missing from the list is in neither register
  // afterwards.
  registers_.committed.clear();
  registers_.uncommitted.clear();
  for (auto& e : entries) registers_.committed.add_segment_entry(std::move(e));
}

// The caller must hold lock_, shared or exclusive. A mix has no status: with a uncommitted and b
// committed, {a, b} fails both checks. An empty list passes the first check and counts as
// uncommitted.
std::optional<SegmentsStatus> SegmentManager::segments_status_locked(
    const std::vector<segment::index::SegmentId>& ids) const {
  if (registers_.uncommitted.contains_all(ids)) return SegmentsStatus::Uncommitted;
  if (registers_.committed.contains_all(ids)) return SegmentsStatus::Committed;
  return std::nullopt;
}

std::optional<SegmentsStatus> SegmentManager::segments_status(
    const std::vector<segment::index::SegmentId>& ids) const {
  std::shared_lock lock(lock_);
  return segments_status_locked(ids);
}

Result<std::vector<SegmentEntry>> SegmentManager::start_merge(
    const std::vector<segment::index::SegmentId>& ids) const {
  std::shared_lock lock(lock_);
  const std::optional<SegmentsStatus> status = segments_status_locked(ids);
  if (!status) {
    return std::unexpected(KestrowError::invalid_argument(
        "Merge operation sent for segments that are not all uncommitted or committed."));
  }
  const SegmentRegister& source = register_of(*status);
  // Only copies are collected. The sources stay registered until end_merge, so a merge that fails
  // on the way loses nothing.
  std::vector<SegmentEntry> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto entry = source.get(id);
    KESTROW_ASSERT(entry.has_value(), "Segment id not found " + id.debug_string() +
                                          ". Should never happen because of the contains all "
                                          "if-block.");
    out.push_back(std::move(*entry));
  }
  return out;
}

Result<SegmentsStatus> SegmentManager::end_merge(const std::vector<segment::index::SegmentId>& ids,
                                                 std::optional<SegmentEntry> merged) {
  std::unique_lock lock(lock_);
  // The status is worked out anew because a commit may have run since start_merge: sources that
  // were uncommitted then can be committed now, and the merged segment has to follow them.
  const std::optional<SegmentsStatus> status = segments_status_locked(ids);
  if (!status) {
    KESTROW_LOG_WARN(kSegmentManagerLog, "segment_ids: {}, committed_ids: {}, uncommitted_ids {}",
                     kestrow_common::debug_fmt(ids),
                     kestrow_common::debug_fmt(registers_.committed.segment_ids()),
                     kestrow_common::debug_fmt(registers_.uncommitted.segment_ids()));
    KESTROW_LOG_WARN(kSegmentManagerLog, "couldn't find segment in SegmentManager");
    return std::unexpected(KestrowError::invalid_argument(
        "The segments that were merged could not be found in the SegmentManager. This is not "
        "necessarily a bug, and can happen after a rollback for instance."));
  }
  SegmentRegister& target = register_of(*status);
  // Removal and insertion share one exclusive lock, so no reader meets the sources next to the
  // result, or neither of them. Without a merged entry the sources just go.
  for (const auto& id : ids) target.remove_segment(id);
  if (merged) target.add_segment_entry(std::move(*merged));
  return *status;
}

void SegmentManager::remove_all_segments() {
  std::unique_lock lock(lock_);
  registers_.committed.clear();
  registers_.uncommitted.clear();
}

std::pair<std::vector<segment::index::SegmentId>, std::vector<segment::index::SegmentId>>
SegmentManager::segment_ids() const {
  std::shared_lock lock(lock_);
  return {registers_.committed.segment_ids(), registers_.uncommitted.segment_ids()};
}

}  // namespace kestrow::indexing::indexer
