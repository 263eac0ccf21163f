/*
 * Runs changes to the segments of an index as tasks on a single updater thread, so that they
 * cannot overlap. Scheduling returns a future at once; the task then works on the shared Inner
 * state. A commit applies pending deletes, moves all segments to the committed register, writes
 * the meta file, publishes it in memory and finally collects unused files. After kill(), new tasks
 * are refused and no further meta is written.
 */
#include "kestrow/indexer/segment_updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "kestrow/directory/managed_directory.h"
#include "kestrow/executor.h"
#include "kestrow/index/segment.h"
#include "kestrow/indexer/deletes.h"
#include "kestrow/indexer/log_merge_policy.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_common/logging.h"

namespace kestrow::indexer {

namespace {
constexpr const char* kTarget = "kestrow::indexer::segment_updater";
constexpr const char* kGcTarget = "kestrow::directory::managed_directory";
constexpr const char* kKilledText = "Segment updater killed";
constexpr const char* kFutureText =
    "A segment_updater future did not succeed. This should never happen.";
}  // namespace

// State shared by the updater and its queued tasks. Each task holds a shared pointer to it, so it
// stays valid until the task has run.
struct SegmentUpdater::Inner {
  Inner(index::Index index_in, Stamper stamper_in, const std::vector<index::SegmentMeta>& metas,
        const DeleteCursor& cursor)
      : index(std::move(index_in)),
        segment_manager(metas, cursor),
        stamper(std::move(stamper_in)) {}

  // Guards the pointer `active_meta`, not what it points to. The meta is constant and replaced as
  // a whole, so a reader keeps a consistent snapshot after releasing the lock.
  mutable std::shared_mutex active_meta_lock;
  std::shared_ptr<const index::IndexMeta> active_meta;
  std::shared_ptr<ThreadPool> pool;
  std::shared_ptr<ThreadPool> merge_pool;
  index::Index index;
  SegmentManager segment_manager;
  mutable std::shared_mutex merge_policy_lock;
  std::shared_ptr<const MergePolicy> merge_policy = std::make_shared<LogMergePolicy>();
  // Set by kill() and never cleared here.
  std::atomic<bool> killed{false};
  Stamper stamper;
  MergeOperationInventory merge_operations;

  bool is_alive() const { return !killed.load(std::memory_order_acquire); }

  std::shared_ptr<const index::IndexMeta> load_meta() const {
    std::shared_lock lock(active_meta_lock);
    return active_meta;
  }

  // Writes meta.json with the committed segments; false when killed (nothing written).
  Result<bool> save_metas(Opstamp opstamp, std::optional<std::string> payload) {
    if (!is_alive()) return false;
    // This call also drops committed segments that have no documents left.
    std::vector<index::SegmentMeta> segments = segment_manager.committed_segment_metas();
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
      // Negating the sizes puts the largest segment first: for 500 and 10 documents, -500 < -10.
      // The sort is stable, so segments of equal size keep their order.
      return -static_cast<int32_t>(a.max_doc()) < -static_cast<int32_t>(b.max_doc());
    });
    auto meta = std::make_shared<index::IndexMeta>(index::IndexMeta{
        index.settings(), std::move(segments), index.schema(), opstamp, std::move(payload)});
    auto directory = index.directory().box_clone();
    // The file is written before the pointer changes. If writing fails, load_meta() goes on
    // returning the previous meta.
    if (auto r = index::save_metas(*meta, *directory); !r) return std::unexpected(r.error());
    std::unique_lock lock(active_meta_lock);
    active_meta = std::move(meta);
    return true;
  }

  void consider_merge_options() {
    // Segments already in a merge are left out, so that no segment is chosen twice.
    const SegmentIdSet in_merge = merge_operations.segment_in_merge();
    auto [committed, uncommitted] = segment_manager.get_mergeable_segments(in_merge);
    std::shared_ptr<const MergePolicy> policy;
    {
      // Only the pointer is copied under the lock; the policy then runs without blocking anyone
      // who wants to read or replace it.
      std::shared_lock lock(merge_policy_lock);
      policy = merge_policy;
    }
    const Opstamp current = stamper.stamp();
    std::vector<MergeOperation> operations;
    for (auto& c : policy->compute_merge_candidates(uncommitted))
      operations.push_back(merge_operations.track(current, std::move(c.segment_ids)));
    const Opstamp commit_opstamp = load_meta()->opstamp;
    for (auto& c : policy->compute_merge_candidates(committed))
      operations.push_back(merge_operations.track(commit_opstamp, std::move(c.segment_ids)));
    (void)operations;  // merges are not run by this build yet
  }
};

Result<SegmentUpdater> SegmentUpdater::create(index::Index index, Stamper stamper,
                                              const DeleteCursor& delete_cursor) {
  auto metas = index.searchable_segment_metas();
  if (!metas) return std::unexpected(std::move(metas.error()));
  auto inner = std::make_shared<Inner>(index, std::move(stamper), *metas, delete_cursor);
  // One thread is what keeps the tasks from overlapping; with more, two commits could interleave
  // their steps.
  auto pool = ThreadPool::create(1, "segment_updater");
  if (!pool)
    return std::unexpected(KestrowError::system_error("Failed to spawn segment updater thread"));
  inner->pool = std::move(*pool);
  auto merge_pool = ThreadPool::create(4, "merge_thread_");
  if (!merge_pool)
    return std::unexpected(KestrowError::system_error("Failed to spawn segment merging thread"));
  inner->merge_pool = std::move(*merge_pool);
  auto meta = index.load_metas();
  if (!meta) return std::unexpected(std::move(meta.error()));
  // Loaded before the updater is handed out, because load_meta() is dereferenced without a null
  // check when merges are considered.
  inner->active_meta = std::make_shared<const index::IndexMeta>(std::move(*meta));
  return SegmentUpdater(std::move(inner));
}

namespace {
// Queues a task on the updater thread; its result goes to the returned future.
template <typename T, typename F>
FutureResult<T> schedule_task(const std::shared_ptr<SegmentUpdater::Inner>& inner, F task) {
  // The flag is tested when a task is queued. One queued before kill() still runs, which is why
  // save_metas() tests it again.
  if (!inner->is_alive())
    return FutureResult<T>::from_error(KestrowError::system_error(kKilledText));
  auto [future, sender] = FutureResult<T>::create(kFutureText);
  auto shared_sender = std::make_shared<OneshotSender<T>>(std::move(sender));
  inner->pool->spawn([inner, task = std::move(task), shared_sender]() mutable {
    shared_sender->send(task(*inner));
  });
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(future);
}
}  // namespace

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) const {
  return schedule_task<void>(inner_,
                             [entry = std::move(entry)](Inner& inner) mutable -> Result<void> {
                               inner.segment_manager.add_segment(std::move(entry));
                               inner.consider_merge_options();
                               return {};
                             });
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp,
                                                      std::optional<std::string> payload) const {
  return schedule_task<Opstamp>(
      inner_, [opstamp, payload = std::move(payload)](Inner& inner) mutable -> Result<Opstamp> {
        std::vector<SegmentEntry> entries = inner.segment_manager.segment_entries();
        for (SegmentEntry& entry : entries) {
          index::Segment segment = inner.index.segment(entry.meta());
          // Deletes up to the commit's opstamp are applied to every segment first. If one fails,
          // the task ends before the registers are replaced or the meta is written.
          if (auto r = advance_deletes(std::move(segment), entry, opstamp); !r)
            return std::unexpected(std::move(r.error()));
        }
        // Must precede save_metas(), which takes its segments from the committed register.
        inner.segment_manager.commit(std::move(entries));
        auto saved = inner.save_metas(opstamp, std::move(payload));
        if (!saved) return std::unexpected(std::move(saved.error()));
        // A commit that finds the updater killed has written nothing and must not report success.
        if (!*saved) return std::unexpected(KestrowError::system_error(kKilledText));
        (void)garbage_collect_files(inner.index);
        inner.consider_merge_options();
        return opstamp;
      });
}

void SegmentUpdater::remove_all_segments() const { inner_->segment_manager.remove_all_segments(); }
// Does not interrupt a running task; it stops new ones from being queued and later metas from
// being saved.
void SegmentUpdater::kill() const { inner_->killed.store(true, std::memory_order_seq_cst); }
bool SegmentUpdater::is_alive() const { return inner_->is_alive(); }
std::shared_ptr<const index::IndexMeta> SegmentUpdater::load_meta() const {
  return inner_->load_meta();
}
std::shared_ptr<const MergePolicy> SegmentUpdater::get_merge_policy() const {
  std::shared_lock lock(inner_->merge_policy_lock);
  return inner_->merge_policy;
}
const index::Index& SegmentUpdater::index() const { return inner_->index; }
const SegmentManager& SegmentUpdater::segment_manager() const { return inner_->segment_manager; }

Result<GarbageCollectionResult> garbage_collect_files(const index::Index& index) {
  KESTROW_LOG_INFO(kTarget, "Running garbage collection");
  KESTROW_LOG_INFO(kGcTarget, "Garbage collect");
  const directory::ManagedDirectory& managed = index.directory();
  const auto& shared = managed.meta_informations();
  std::vector<std::filesystem::path> to_delete;
  {
    // The shared lock keeps the list of managed paths steady while it is compared. It must end
    // with this block, since the same mutex is taken exclusively further down.
    std::shared_lock read_lock(shared->lock);
    auto meta_lock = managed.wrapped().acquire_lock(directory::META_LOCK());
    if (!meta_lock) {
      KESTROW_LOG_ERROR(kGcTarget, "Failed to acquire lock for GC");
      return std::unexpected(KestrowError::lock_failure(std::move(meta_lock.error())));
    }
    // A file is living if it is the meta file or belongs to a segment meta still in the inventory.
    std::set<std::filesystem::path> living{directory::META_FILEPATH()};
    for (const auto& meta : index.inventory().all()) {
      for (auto& file : meta.list_files()) living.insert(std::move(file));
    }
    // Only managed paths are candidates, so a file that is not on that list is never deleted here.
    for (const auto& path : shared->meta.managed_paths) {
      if (!living.contains(path)) to_delete.push_back(path);
    }
  }
  GarbageCollectionResult result;
  for (const auto& path : to_delete) {
    auto r = managed.wrapped().delete_file(path);
    if (r) {
      KESTROW_LOG_INFO(kGcTarget, "Deleted {}", kestrow_common::debug_quote(path.string()));
      result.deleted_files.push_back(path);
    } else if (r.error().is<directory::DeleteError::FileDoesNotExist>()) {
      // A file that is already gone counts as deleted; otherwise its path would stay on the
      // managed list and be tried on every run.
      result.deleted_files.push_back(path);
    } else {
      KESTROW_LOG_ERROR(kGcTarget, "Failed to delete {}",
                        kestrow_common::debug_quote(path.string()));
      // A path that could not be deleted stays managed, so a later collection tries it again.
      result.failed_to_delete_files.push_back(path);
    }
  }
  if (!result.deleted_files.empty()) {
    std::unique_lock write_lock(shared->lock);
    for (const auto& path : result.deleted_files) shared->meta.managed_paths.erase(path);
    // The directory is synced before the shorter list is saved. In the other order, a crash could
    // bring back a deleted file that no list mentions any more, and it would never be collected.
    if (auto r = managed.wrapped().sync_directory(); !r)
      return std::unexpected(KestrowError(r.error()));
    if (auto r = directory::save_managed_paths(managed.wrapped(), shared->meta.managed_paths); !r)
      return std::unexpected(KestrowError(r.error()));
  }
  return result;
}

}  // namespace kestrow::indexer
