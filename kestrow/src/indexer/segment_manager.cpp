/*
 * Keeps the segments of an index in two registers, committed and uncommitted, behind one
 * reader-writer lock. New segments enter the uncommitted register, and a commit replaces the
 * contents of both with one committed list. A merge works within a single register: start_merge
 * fetches the entries to be merged, and end_merge later swaps them for the result. Each method
 * takes the lock itself, so none may be called while it is held.
 */
#include "kestrow/indexer/segment_manager.h"

#include <mutex>

#include "kestrow_common/assert.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_common/logging.h"

namespace kestrow::indexer {

namespace {
constexpr const char* kTarget = "kestrow::indexer::segment_manager";

std::string ids_debug(const std::vector<index::SegmentId>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += ids[i].debug_string();
  }
  return out + "]";
}
}  // namespace

void SegmentManager::add_segment(SegmentEntry entry) {
  std::unique_lock lock(lock_);
  registers_.uncommitted.add_segment_entry(std::move(entry));
}

std::vector<SegmentEntry> SegmentManager::segment_entries() const {
  std::shared_lock lock(lock_);
  // Uncommitted entries come first, then the committed ones. A commit takes this joined list,
  // updates it and passes it back to commit().
  std::vector<SegmentEntry> out = registers_.uncommitted.segment_entries();
  for (auto& e : registers_.committed.segment_entries()) out.push_back(std::move(e));
  return out;
}

std::pair<std::vector<index::SegmentMeta>, std::vector<index::SegmentMeta>>
SegmentManager::get_mergeable_segments(const SegmentIdSet& in_merge) const {
  std::shared_lock lock(lock_);
  return {registers_.committed.get_mergeable_segments(in_merge),
          registers_.uncommitted.get_mergeable_segments(in_merge)};
}

std::vector<index::SegmentMeta> SegmentManager::committed_segment_metas() {
  {
    std::unique_lock lock(lock_);
    // Segments whose documents are all deleted leave the register here, so they do not reach the
    // saved meta.
    for (const auto& meta : registers_.committed.segment_metas()) {
      if (meta.num_docs() == 0) registers_.committed.remove_segment(meta.id());
    }
  }
  // The exclusive lock ended with the block above. Taking the same mutex shared while still
  // holding it exclusively could block this thread forever.
  std::shared_lock lock(lock_);
  return registers_.committed.segment_metas();
}

void SegmentManager::commit(std::vector<SegmentEntry> entries) {
  std::unique_lock lock(lock_);
  // Whatever is missing from `entries` is forgotten, so callers must pass every segment they want
  // to keep. One lock covers all the steps, so no reader sees the registers half filled.
  registers_.committed.clear();
  registers_.uncommitted.clear();
  for (auto& e : entries) registers_.committed.add_segment_entry(std::move(e));
}

Result<std::vector<SegmentEntry>> SegmentManager::start_merge(
    const std::vector<index::SegmentId>& ids) const {
  std::shared_lock lock(lock_);
  const SegmentRegister* source = nullptr;
  // All ids must be in the same register. With one id uncommitted and another committed, both
  // tests fail and the caller gets an error.
  if (registers_.uncommitted.contains_all(ids)) {
    source = &registers_.uncommitted;
  } else if (registers_.committed.contains_all(ids)) {
    source = &registers_.committed;
  } else {
    return std::unexpected(KestrowError::invalid_argument(
        "Merge operation sent for segments that are not all uncommitted or committed."));
  }
  std::vector<SegmentEntry> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto entry = source->get(id);
    KESTROW_ASSERT(entry.has_value(), "Segment id not found " + id.debug_string() +
                                          ". Should never happen because of the contains all "
                                          "if-block.");
    out.push_back(std::move(*entry));
  }
  return out;
}

Result<SegmentsStatus> SegmentManager::end_merge(const std::vector<index::SegmentId>& ids,
                                                 std::optional<SegmentEntry> merged) {
  std::unique_lock lock(lock_);
  SegmentRegister* target = nullptr;
  SegmentsStatus status;
  // The registers are searched again because a commit or rollback may have moved or removed the
  // segments since start_merge. This happens before any change, so an error leaves both registers
  // as they were.
  if (registers_.uncommitted.contains_all(ids)) {
    target = &registers_.uncommitted;
    status = SegmentsStatus::Uncommitted;
  } else if (registers_.committed.contains_all(ids)) {
    target = &registers_.committed;
    status = SegmentsStatus::Committed;
  } else {
    KESTROW_LOG_WARN(kTarget, "segment_ids: {}, committed_ids: {}, uncommitted_ids {}",
                     ids_debug(ids), ids_debug(registers_.committed.segment_ids()),
                     ids_debug(registers_.uncommitted.segment_ids()));
    KESTROW_LOG_WARN(kTarget, "couldn't find segment in SegmentManager");
    return std::unexpected(KestrowError::invalid_argument(
        "The segments that were merged could not be found in the SegmentManager. This is not "
        "necessarily a bug, and can happen after a rollback for instance."));
  }
  for (const auto& id : ids) target->remove_segment(id);
  // Without a merged entry, the old segments are simply removed.
  if (merged) target->add_segment_entry(std::move(*merged));
  return status;
}

void SegmentManager::remove_all_segments() {
  std::unique_lock lock(lock_);
  registers_.committed.clear();
  registers_.uncommitted.clear();
}

std::pair<std::vector<index::SegmentId>, std::vector<index::SegmentId>>
SegmentManager::segment_ids() const {
  std::shared_lock lock(lock_);
  return {registers_.committed.segment_ids(), registers_.uncommitted.segment_ids()};
}

}  // namespace kestrow::indexer
