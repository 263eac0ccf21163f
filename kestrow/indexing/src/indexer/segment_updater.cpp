/*
 * Runs segment additions, commits and the ends of merges as tasks on a pool with one thread, so
 * that these steps do not interleave, while the merges themselves run on a pool of four. A commit
 * applies deletes to the entries, moves them to the committed register, writes the meta and then
 * collects unused files. Additions, commits and finished merges ask the merge policy for new work.
 * Each merge reads copies of its sources on a merge thread and then queues a task that swaps in
 * the result. Jobs share the state in Inner, and a kill flag makes them stop or fail.
 */
#include "kestrow/indexing/indexer/segment_updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "kestrow/files/directory/managed_directory.h"
#include "kestrow/files/executor.h"
#include "kestrow/indexing/indexer/deletes.h"
#include "kestrow/indexing/indexer/log_merge_policy.h"
#include "kestrow/indexing/indexer/merger.h"
#include "kestrow/indexing/indexer/segment_serializer.h"
#include "kestrow/segment/index/segment.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_common/logging.h"

namespace kestrow::indexing::indexer {

namespace {
constexpr const char* kSegmentUpdaterLog = "kestrow::indexer::segment_updater";
constexpr const char* kGcTarget = "kestrow::directory::managed_directory";
constexpr const char* kKilledText = "Segment updater killed";
constexpr const char* kFutureText =
    "A segment_updater future did not succeed. This should never happen.";
}  // namespace

struct SegmentUpdater::Inner {
  Inner(segment::index::IndexCore index_in, Stamper stamper_in, const std::vector<segment::index::SegmentMeta>& metas,
        const DeleteCursor& cursor)
      : index(std::move(index_in)),
        segment_manager(metas, cursor),
        stamper(std::move(stamper_in)) {}

  mutable std::shared_mutex active_meta_lock;
  // Replaced as a whole under active_meta_lock and not changed in place, so a reader that got the
  // pointer from load_meta keeps a consistent meta while a commit installs the next.
  std::shared_ptr<const segment::index::IndexMeta> active_meta;
  // One thread only: the tasks rely on not running beside each other, for example when a commit
  // reads the entries, changes its copies and writes them back.
  std::shared_ptr<ThreadPool> pool;
  std::shared_ptr<ThreadPool> merge_pool;
  segment::index::IndexCore index;
  SegmentManager segment_manager;
  mutable std::shared_mutex merge_policy_lock;
  std::shared_ptr<const MergePolicy> merge_policy = std::make_shared<LogMergePolicy>();
  // Set by kill and not cleared again.
  std::atomic<bool> killed{false};
  Stamper stamper;
  // The operations still under way. Their segments are withheld from the policy, and
  // wait_merging_threads waits for this to become empty.
  MergeOperationInventory merge_operations;
  // Every queued task and merge; each lets go of its handle on this before it stops counting.
  ActivityCounter tasks;

  bool is_alive() const { return !killed.load(std::memory_order_acquire); }

  std::shared_ptr<const segment::index::IndexMeta> load_meta() const {
    std::shared_lock lock(active_meta_lock);
    return active_meta;
  }

  // Writes meta.json with the committed segments; false when killed (nothing written).
  Result<bool> save_metas(Opstamp opstamp, std::optional<std::string> payload) {
    if (!is_alive()) return false;
    std::vector<segment::index::SegmentMeta> segments = segment_manager.committed_segment_metas();
    // Puts the largest segments first: max_doc values 10, 500 and 30 come out as 500, 30, 10.
    // Equal sizes keep the order of the register.
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
      return -static_cast<int32_t>(a.max_doc()) < -static_cast<int32_t>(b.max_doc());
    });
    auto meta = std::make_shared<segment::index::IndexMeta>(segment::index::IndexMeta{
        index.settings(), std::move(segments), index.schema(), opstamp, std::move(payload)});
    auto directory = index.directory().box_clone();
    // The file is written before active_meta changes, so a failed write leaves readers with the
    // previous meta. The lock is taken only afterwards and does not block them during the disk
    // write.
    if (auto r = segment::index::save_metas(*meta, *directory); !r) return std::unexpected(r.error());
    std::unique_lock lock(active_meta_lock);
    active_meta = std::move(meta);
    return true;
  }
};

namespace {

using Inner = SegmentUpdater::Inner;
using MergeFuture = FutureResult<std::optional<segment::index::SegmentMeta>>;

// A job of one of the updater's pools. The members go in reverse order: the handle on the updater
// before the token, so that once no token is left no job holds the updater any more.
template <typename F>
struct PoolJob {
  ActivityCounter::Token token;
  std::shared_ptr<Inner> inner;
  F work;
  void operator()() { work(inner); }
};

template <typename F>
void spawn_job(const std::shared_ptr<Inner>& inner, ThreadPool& pool, F work) {
  // The token is taken on the calling thread, before the job is queued, so wait_idle also counts
  // jobs that no thread has picked up yet.
  pool.spawn(PoolJob<F>{inner->tasks.enter(), inner, std::move(work)});
}

// Queues a task on the updater thread; its result goes to the returned future.
template <typename T, typename F>
FutureResult<T> schedule_task(const std::shared_ptr<Inner>& inner, F task) {
  // A killed updater takes no new tasks. One queued before the kill still runs, which is why
  // save_metas looks at the flag again.
  if (!inner->is_alive())
    return FutureResult<T>::from_error(KestrowError::system_error(kKilledText));
  auto [future, sender] = FutureResult<T>::create(kFutureText);
  // Copies of the job share this one sender, so the lambda does not need a copyable sender.
  auto shared_sender = std::make_shared<OneshotSender<T>>(std::move(sender));
  spawn_job(inner, *inner->pool,
            [task = std::move(task), shared_sender](const std::shared_ptr<Inner>& self) mutable {
              shared_sender->send(task(self));
            });
  return std::move(future);
}

// Declared ahead because the calls form a circle: end_merge_task calls this, this calls
// start_merge, and the merge queued there ends in end_merge_task again.
void consider_merge_options_of(const std::shared_ptr<Inner>& inner);

// The merge proper, on a merge thread: the merged segment's entry, or none when no document of
// the sources is alive. The sources are let go of before this returns.
Result<std::optional<SegmentEntry>> merge_entries(Inner& inner, Opstamp target,
                                                  std::vector<SegmentEntry> entries) {
  // Counted from the metas before any file is opened. Sources with 0 + 0 live documents give no
  // segment, and end_merge then only removes them.
  uint64_t alive = 0;
  for (const SegmentEntry& e : entries) alive += e.meta().num_docs();
  if (alive == 0) return std::optional<SegmentEntry>();
  segment::index::Segment merged = inner.index.new_segment();
  for (SegmentEntry& e : entries) {
    // All sources are brought to the same opstamp first, so that the merged segment has a single
    // point up to which deletes are applied.
    if (auto r = advance_deletes(inner.index.segment(e.meta()), e, target); !r)
      return std::unexpected(std::move(r.error()));
  }
  // With every source advanced to target, the cursor of the first can stand for the merged
  // segment, which continues from there with later deletes. It has to be copied before the entries
  // are cleared.
  DeleteCursor cursor = entries.front().delete_cursor();
  std::vector<segment::index::Segment> segments;
  segments.reserve(entries.size());
  // The metas are read after advance_deletes, so the merge sees the entries as that call left
  // them.
  for (const SegmentEntry& e : entries) segments.push_back(inner.index.segment(e.meta()));
  // A source meta that is still held here could keep its files from being collected after the
  // merge, so the entries go now and the segments go as soon as the merger is open.
  entries.clear();
  auto merger = IndexMerger::open(inner.index.schema(), inner.index.settings(), segments);
  segments.clear();
  if (!merger) return std::unexpected(std::move(merger.error()));
  // A killed updater could not register the result: the merge stops early.
  merger->set_cancel_check([&inner] { return !inner.is_alive(); });
  auto serializer = SegmentSerializer::for_segment(merged, true);
  if (!serializer) return std::unexpected(std::move(serializer.error()));
  auto max_doc = std::move(*merger).write(std::move(*serializer));
  if (!max_doc) return std::unexpected(std::move(max_doc.error()));
  // The number of documents is known only once the merge is written, so the meta is completed
  // here.
  segment::index::SegmentMeta meta = std::move(merged).with_max_doc(*max_doc).meta();
  return std::optional<SegmentEntry>(
      SegmentEntry(std::move(meta), std::move(cursor), std::nullopt));
}

// The end-merge task, on the updater thread: the merged segment takes the place of its sources.
Result<std::optional<segment::index::SegmentMeta>> end_merge_task(const std::shared_ptr<Inner>& inner,
                                                         const MergeOperation& operation,
                                                         std::optional<SegmentEntry> entry) {
  std::optional<segment::index::SegmentMeta> produced;
  // Copied now because entry is moved into the register further down.
  if (entry) produced = entry->meta();
  KESTROW_LOG_INFO(kSegmentUpdaterLog, "End merge {}", kestrow_common::debug_fmt(produced));
  const std::vector<segment::index::SegmentId>& ids = operation->segment_ids;
  if (entry) {
    // Deletes committed while the merge ran reach the merged segment now.
    const Opstamp committed = inner->load_meta()->opstamp;
    const DeleteOperation* pending = entry->delete_cursor().get();
    // Suppose the merge ran with target 10 and a commit at 20 followed. A pending delete at 15 is
    // below 20 and is applied now, while one at 25 waits for the next commit. A null pointer means
    // that no delete is waiting.
    if (pending && pending->opstamp < committed) {
      auto r = advance_deletes(inner->index.segment(entry->meta()), *entry, committed);
      if (!r) {
        KESTROW_LOG_ERROR(kSegmentUpdaterLog, "Merge of {} was cancelled (advancing deletes failed): {}",
                          kestrow_common::debug_fmt(ids), r.error().debug_string());
        // The registers have not been touched yet, so the sources stay in place and the index is
        // as it was before the merge.
        return std::unexpected(std::move(r.error()));
      }
    }
  }
  // Only the opstamp and payload of the previous meta are kept: its segment list still names the
  // sources, whose files the collection below is to remove.
  Opstamp previous_opstamp;
  std::optional<std::string> previous_payload;
  {
    const std::shared_ptr<const segment::index::IndexMeta> previous = inner->load_meta();
    previous_opstamp = previous->opstamp;
    previous_payload = previous->payload;
  }
  // Fails when the sources are no longer together in one register, for instance after
  // remove_all_segments. The merged segment is then not registered.
  auto status = inner->segment_manager.end_merge(ids, std::move(entry));
  if (!status) return std::unexpected(std::move(status.error()));
  // meta.json lists committed segments only, so a merge of uncommitted ones needs no write. A
  // merge is not a commit either: the rewritten meta keeps the opstamp and payload of the last
  // one.
  if (*status == SegmentsStatus::Committed) {
    if (auto r = inner->save_metas(previous_opstamp, std::move(previous_payload)); !r)
      return std::unexpected(std::move(r.error()));
  }
  // The merged segment may itself be a candidate now, together with others of its size or with
  // segments added meanwhile.
  consider_merge_options_of(inner);
  (void)garbage_collect_files(inner->index);
  return produced;
}

// Queues the end-merge task and waits for it.
Result<std::optional<segment::index::SegmentMeta>> end_merge(const std::shared_ptr<Inner>& inner,
                                                    MergeOperation operation,
                                                    std::optional<SegmentEntry> entry) {
  // This may be called from a merge thread but not from an updater task: the updater pool has one
  // thread, and a task waiting here would wait for a task that cannot start before it ends.
  return schedule_task<std::optional<segment::index::SegmentMeta>>(
             inner,
             [operation = std::move(operation),
              entry = std::move(entry)](const std::shared_ptr<Inner>& self) mutable {
               return end_merge_task(self, operation, std::move(entry));
             })
      .wait();
}

// Runs on a merge thread from start to end of one merge.
void run_merge(const std::shared_ptr<Inner>& inner, MergeOperation operation,
               std::vector<SegmentEntry> entries,
               OneshotSender<std::optional<segment::index::SegmentMeta>>& sender) {
  // Copied because the operation is moved into the end-merge task, while the log lines below still
  // need the ids.
  const std::vector<segment::index::SegmentId> ids = operation->segment_ids;
  try {
    // Once killed, the end of the merge could not be registered any more: skip the work.
    if (!inner->is_alive()) {
      sender.send(std::unexpected(KestrowError::system_error(kKilledText)));
      return;
    }
    auto merged = merge_entries(*inner, operation->target_opstamp, std::move(entries));
    if (!merged) {
      KESTROW_LOG_WARN(kSegmentUpdaterLog, "Merge of {} was cancelled: {}", kestrow_common::debug_fmt(ids),
                       merged.error().debug_string());
      // Stopped by the kill: the outcome is the one the end of the merge would have met.
      sender.send(std::unexpected(inner->is_alive() ? std::move(merged.error())
                                                    : KestrowError::system_error(kKilledText)));
      return;
    }
    // The operation travels with the task, so its segments still count as being in a merge until
    // the registers have been changed. Dropped earlier, they could be proposed for a second merge.
    sender.send(end_merge(inner, std::move(operation), std::move(*merged)));
  } catch (const std::exception& e) {
    // A broken invariant ends this merge only; its future reports "Merge operation failed.".
    KESTROW_LOG_ERROR(kSegmentUpdaterLog, "Merge of {} panicked: {}", kestrow_common::debug_fmt(ids),
                      e.what());
  }
}

// Takes the sources out of the register that holds them all and queues the merge.
MergeFuture start_merge(const std::shared_ptr<Inner>& inner, MergeOperation operation) {
  KESTROW_ASSERT(!operation->segment_ids.empty(), "Segment_ids cannot be empty.");
  // An error here is an ordinary outcome: the segments may have left the registers since they were
  // chosen. The operation is dropped on return, which frees its segments for other merges.
  auto entries = inner->segment_manager.start_merge(operation->segment_ids);
  if (!entries) {
    KESTROW_LOG_WARN(kSegmentUpdaterLog,
                     "Starting the merge failed for the following reason. This is not fatal. {}",
                     entries.error().to_string());
    return MergeFuture::from_error(std::move(entries.error()));
  }
  KESTROW_LOG_INFO(kSegmentUpdaterLog, "Starting merge  - {}",
                   kestrow_common::debug_fmt(operation->segment_ids));
  auto [future, sender] = MergeFuture::create("Merge operation failed.");
  auto shared_sender =
      std::make_shared<OneshotSender<std::optional<segment::index::SegmentMeta>>>(std::move(sender));
  auto shared_entries = std::make_shared<std::vector<SegmentEntry>>(std::move(*entries));
  // The optional lets the job let go of the operation explicitly, without depending on when the
  // pool destroys the job.
  auto shared_operation = std::make_shared<std::optional<MergeOperation>>(std::move(operation));
  // With all four threads busy the job waits in the queue, so the kill flag is checked in
  // run_merge, when the work is about to start.
  spawn_job(inner, *inner->merge_pool,
            [shared_operation, shared_entries, shared_sender](const std::shared_ptr<Inner>& self) {
              // The job keeps no copy of the operation or the sources once the merge is over.
              MergeOperation op = std::move(**shared_operation);
              shared_operation->reset();
              std::vector<SegmentEntry> sources = std::move(*shared_entries);
              shared_entries->clear();
              OneshotSender<std::optional<segment::index::SegmentMeta>> out = std::move(*shared_sender);
              run_merge(self, std::move(op), std::move(sources), out);
            });
  return std::move(future);
}

void consider_merge_options_of(const std::shared_ptr<Inner>& inner) {
  // Segments already in a merge are left out, since they stay registered until it ends and would
  // otherwise be chosen again.
  const SegmentIdSet in_merge = inner->merge_operations.segment_in_merge();
  auto [committed, uncommitted] = inner->segment_manager.get_mergeable_segments(in_merge);
  std::shared_ptr<const MergePolicy> policy;
  {
    // Only the pointer is copied under the lock. The policy then computes without blocking anyone
    // who wants to replace or read it, and it stays alive even if it is replaced meanwhile.
    std::shared_lock lock(inner->merge_policy_lock);
    policy = inner->merge_policy;
  }
  const Opstamp current = inner->stamper.stamp();
  std::vector<MergeOperation> operations;
  // The two registers go to the policy separately, so no candidate mixes them; SegmentManager
  // would refuse such a merge. Their targets differ too: with a last commit at 100 and a current
  // stamp of 140, a delete at 120 is applied in an uncommitted merge but held back in a committed
  // one.
  for (auto& c : policy->compute_merge_candidates(uncommitted))
    operations.push_back(inner->merge_operations.track(current, std::move(c.segment_ids)));
  const Opstamp commit_opstamp = inner->load_meta()->opstamp;
  for (auto& c : policy->compute_merge_candidates(committed))
    operations.push_back(inner->merge_operations.track(commit_opstamp, std::move(c.segment_ids)));
  // The futures are dropped because nobody waits for these merges. Their results are registered by
  // end_merge_task and their failures are logged.
  for (auto& operation : operations) (void)start_merge(inner, std::move(operation));
}

}  // namespace

Result<SegmentUpdater> SegmentUpdater::create(segment::index::IndexCore index, Stamper stamper,
                                              const DeleteCursor& delete_cursor) {
  auto metas = index.searchable_segment_metas();
  if (!metas) return std::unexpected(std::move(metas.error()));
  auto inner = std::make_shared<Inner>(index, std::move(stamper), *metas, delete_cursor);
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
  // Set before the updater is handed out, so tasks can use the result of load_meta without a null
  // check.
  inner->active_meta = std::make_shared<const segment::index::IndexMeta>(std::move(*meta));
  return SegmentUpdater(std::move(inner));
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) const {
  return schedule_task<void>(
      inner_,
      [entry = std::move(entry)](const std::shared_ptr<Inner>& inner) mutable -> Result<void> {
        inner->segment_manager.add_segment(std::move(entry));
        consider_merge_options_of(inner);
        return {};
      });
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp,
                                                      std::optional<std::string> payload) const {
  return schedule_task<Opstamp>(
      inner_,
      [opstamp, payload = std::move(payload)](
          const std::shared_ptr<Inner>& inner) mutable -> Result<Opstamp> {
        std::vector<SegmentEntry> entries = inner->segment_manager.segment_entries();
        // The deletes are applied to copies of the entries from both registers. If one fails, the
        // task returns before commit and the registers keep their earlier contents.
        for (SegmentEntry& entry : entries) {
          segment::index::Segment segment = inner->index.segment(entry.meta());
          if (auto r = advance_deletes(std::move(segment), entry, opstamp); !r)
            return std::unexpected(std::move(r.error()));
        }
        // This has to come before save_metas, which reads the segments from the committed
        // register. Garbage collection follows the write, so the files of a replaced segment go
        // only after meta.json has stopped naming it.
        inner->segment_manager.commit(std::move(entries));
        auto saved = inner->save_metas(opstamp, std::move(payload));
        if (!saved) return std::unexpected(std::move(saved.error()));
        // A commit that finds the updater killed has written nothing and must not report success.
        if (!*saved) return std::unexpected(KestrowError::system_error(kKilledText));
        (void)garbage_collect_files(inner->index);
        consider_merge_options_of(inner);
        return opstamp;
      });
}

MergeFuture SegmentUpdater::schedule_merge(std::vector<segment::index::SegmentId> segment_ids) const {
  if (segment_ids.empty())
    return MergeFuture::from_error(KestrowError::invalid_argument("Segment_ids cannot be empty."));
  std::vector<segment::index::SegmentId> ids;
  // Drops repeated ids and keeps the first of each, so {a, b, a} becomes {a, b}. SegmentManager
  // copies one entry per id, and a repeated id would bring the documents of that segment in twice.
  for (auto& id : segment_ids)
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  // Started on the updater thread, so that no merge the policy proposes meanwhile takes the same
  // segments.
  auto started =
      schedule_task<MergeFuture>(
          inner_,
          [ids = std::move(ids)](const std::shared_ptr<Inner>& inner) -> Result<MergeFuture> {
            const SegmentIdSet in_merge = inner->merge_operations.segment_in_merge();
            for (const auto& id : ids) {
              if (in_merge.contains(id)) {
                return std::unexpected(KestrowError::invalid_argument(
                    "Merge operation sent for segments that are already in a merge."));
              }
            }
            // Committed segments merge with the deletes of the last commit only, so
            // that meta.json never names a segment with deletes not yet committed.
            const auto status = inner->segment_manager.segments_status(ids);
            // Without a status the commit opstamp is used, which does no harm: start_merge finds
            // the same mismatch and returns its error.
            const Opstamp target = status == SegmentsStatus::Uncommitted
                                       ? inner->stamper.stamp()
                                       : inner->load_meta()->opstamp;
            return start_merge(inner, inner->merge_operations.track(target, ids));
          })
          .wait();
  if (!started) return MergeFuture::from_error(std::move(started.error()));
  return std::move(*started);
}

void SegmentUpdater::consider_merge_options() const { consider_merge_options_of(inner_); }
void SegmentUpdater::wait_merging_threads() const { inner_->merge_operations.wait_until_none(); }
// Waits for queued jobs as well as running ones. It must not be called from such a job, which
// holds a token itself and would wait for its own end.
void SegmentUpdater::wait_idle() const { inner_->tasks.wait_idle(); }

// Empties the registers only. meta.json and the files stay until a later commit or collection.
void SegmentUpdater::remove_all_segments() const { inner_->segment_manager.remove_all_segments(); }
// Does not wait. New tasks are refused from now on, and a running merge stops when it next checks
// the flag; wait_idle tells when the jobs are gone.
void SegmentUpdater::kill() const { inner_->killed.store(true, std::memory_order_seq_cst); }
bool SegmentUpdater::is_alive() const { return inner_->is_alive(); }
std::shared_ptr<const segment::index::IndexMeta> SegmentUpdater::load_meta() const {
  return inner_->load_meta();
}
std::shared_ptr<const MergePolicy> SegmentUpdater::get_merge_policy() const {
  std::shared_lock lock(inner_->merge_policy_lock);
  return inner_->merge_policy;
}
const segment::index::IndexCore& SegmentUpdater::index() const { return inner_->index; }
const SegmentManager& SegmentUpdater::segment_manager() const { return inner_->segment_manager; }

Result<GarbageCollectionResult> garbage_collect_files(const segment::index::IndexCore& index) {
  KESTROW_LOG_INFO(kSegmentUpdaterLog, "Running garbage collection");
  KESTROW_LOG_INFO(kGcTarget, "Garbage collect");
  const files::directory::ManagedDirectory& managed = index.directory();
  const auto& shared = managed.meta_informations();
  std::vector<std::filesystem::path> to_delete;
  {
    // The list of managed paths and the set of living files are compared under both locks. Without
    // META_LOCK the collection ends before anything is deleted.
    std::shared_lock read_lock(shared->lock);
    auto meta_lock = managed.wrapped().acquire_lock(files::directory::META_LOCK());
    if (!meta_lock) {
      KESTROW_LOG_ERROR(kGcTarget, "Failed to acquire lock for GC");
      return std::unexpected(KestrowError::lock_failure(std::move(meta_lock.error())));
    }
    // meta.json belongs to no segment, so it is put in by hand; otherwise it would count as unused
    // if it is a managed path.
    std::set<std::filesystem::path> living{files::directory::META_FILEPATH()};
    for (const auto& meta : index.inventory().all()) {
      for (auto& file : meta.list_files()) living.insert(std::move(file));
    }
    // With a.store and b.store managed and only b.store listed by a meta in the inventory, a.store
    // is deleted.
    for (const auto& path : shared->meta.managed_paths) {
      if (!living.contains(path)) to_delete.push_back(path);
    }
  }
  GarbageCollectionResult result;
  for (const auto& path : to_delete) {
    auto r = managed.wrapped().delete_file(path);
    if (r) {
      KESTROW_LOG_INFO(kGcTarget, "Deleted {}", kestrow_common::debug_quote(path.string()));
      // A file that is already gone counts as deleted too, so that its path leaves the list. A
      // path that could not be deleted stays managed, and the next collection tries it again.
      result.deleted_files.push_back(path);
    } else if (r.error().is<files::directory::DeleteError::FileDoesNotExist>()) {
      result.deleted_files.push_back(path);
    } else {
      KESTROW_LOG_ERROR(kGcTarget, "Failed to delete {}",
                        kestrow_common::debug_quote(path.string()));
      result.failed_to_delete_files.push_back(path);
    }
  }
  if (!result.deleted_files.empty()) {
    std::unique_lock write_lock(shared->lock);
    for (const auto& path : result.deleted_files) shared->meta.managed_paths.erase(path);
    // The directory is synced before the shorter list is saved. In the other order a crash could
    // bring back a file whose path is no longer on the list, and no later collection would find
    // it.
    if (auto r = managed.wrapped().sync_directory(); !r)
      return std::unexpected(KestrowError(r.error()));
    if (auto r = files::directory::save_managed_paths(managed.wrapped(), shared->meta.managed_paths); !r)
      return std::unexpected(KestrowError(r.error()));
  }
  return result;
}

}  // namespace kestrow::indexing::indexer
