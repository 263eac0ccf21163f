// SegmentUpdater: owns an index's segment lists while a writer is open.
//
// Every change of the lists (a segment handed in, a commit, the end of a merge) runs as a task on
// the single "segment_updater" thread, in the order the tasks were queued, so the lists, the active
// meta and meta.json change in one order. Merges run on the four "merge_thread_N" threads and hand
// their result back as a task. After every commit and merge, files that no live segment meta uses
// are deleted (garbage collection). Once killed, no task can be queued any more ("Segment updater
// killed") and meta.json is never written again; tasks already queued still run.
//
// After every change of the lists the merge policy is asked for merges among the uncommitted and
// among the committed segments (never both together); each merge runs in the background and its
// result replaces its sources in the register that holds them, or is dropped when they are gone.
//
// A shared handle: copies share everything; every running task holds one.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrow/files/error.h"
#include "kestrow/files/future_result.h"
#include "kestrow/indexing/indexer/merge_operation.h"
#include "kestrow/indexing/indexer/merge_policy.h"
#include "kestrow/indexing/indexer/segment_entry.h"
#include "kestrow/indexing/indexer/segment_manager.h"
#include "kestrow/indexing/indexer/stamper.h"
#include "kestrow/segment/index/index_core.h"
#include "kestrow/segment/index/index_meta.h"

namespace kestrow::indexing::indexer {

struct GarbageCollectionResult {
  std::vector<std::filesystem::path> deleted_files;  // deleted or found missing
  std::vector<std::filesystem::path> failed_to_delete_files;
};

class SegmentUpdater {
 public:
  static Result<SegmentUpdater> create(segment::index::IndexCore index, Stamper stamper,
                                       const DeleteCursor& delete_cursor);

  FutureResult<void> schedule_add_segment(SegmentEntry entry) const;
  FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const;
  void remove_all_segments() const;
  void kill() const;
  bool is_alive() const;
  std::shared_ptr<const segment::index::IndexMeta> load_meta() const;
  std::shared_ptr<const MergePolicy> get_merge_policy() const;

  // Asks the policy for merges among the segments not in a merge and starts them in the
  // background. Takes one stamp. Runs on the updater thread (after each change of the lists).
  void consider_merge_options() const;
  // Merges these segments (duplicates ignored), all uncommitted or all committed, on a merge
  // thread; returns once the merge is started. The future yields the merged segment's meta (none
  // when no document was alive). Errors: InvalidArgument for an empty list, for segments not all
  // in one register ("Merge operation sent for segments that are not all uncommitted or
  // committed.") and for segments already in a merge; "Segment updater killed".
  FutureResult<std::optional<segment::index::SegmentMeta>> schedule_merge(
      std::vector<segment::index::SegmentId> segment_ids) const;
  // Blocks until no merge is running or queued, including merges that end merges start.
  void wait_merging_threads() const;
  // Blocks until every queued task and every merge has ended and let go of the updater.
  void wait_idle() const;

  // For tests and logs.
  const segment::index::IndexCore& index() const;
  const SegmentManager& segment_manager() const;

  struct Inner;

 private:
  explicit SegmentUpdater(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Deletes every managed file that no live segment meta of the index lists (meta.json is always
// kept). A file already missing counts as deleted; one that cannot be deleted stays managed.
Result<GarbageCollectionResult> garbage_collect_files(const segment::index::IndexCore& index);

}  // namespace kestrow::indexing::indexer
