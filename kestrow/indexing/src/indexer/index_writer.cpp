#include "kestrow/indexing/indexer/index_writer.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "kestrow/files/executor.h"
#include "kestrow/indexing/indexer/delete_queue.h"
#include "kestrow/indexing/indexer/deletes.h"
#include "kestrow/indexing/indexer/index_writer_status.h"
#include "kestrow/indexing/indexer/segment_writer.h"
#include "kestrow/indexing/indexer/stamper.h"
#include "kestrow/segment/index/segment.h"
#include "kestrow_common/logging.h"

namespace kestrow::indexing::indexer {

namespace {

constexpr const char* kIndexWriterLog = "kestrow::indexer::index_writer";
constexpr const char* kCommitTarget = "kestrow::indexer::prepared_commit";

KestrowError error_in_index_worker_thread(const std::string& text) {
  return KestrowError::error_in_thread(
      text + ". A worker thread encountered an error (io::Error most likely) or panicked.");
}

// How a worker thread ended.
struct Panicked {};
using WorkerOutcome = std::variant<std::monostate, KestrowError, Panicked>;

struct WorkerHandle {
  std::thread thread;
  std::shared_ptr<WorkerOutcome> outcome;
};

// Runs of operations the workers are done with, handed back so that the thread that added their
// documents frees them: with glibc's allocator, workers freeing memory that the adding thread keeps
// allocating from contend for its arena's lock on every document. Emptied runs go back to the
// workers for reuse. Both lists are bounded; a worker finding no room frees its run itself.
struct SpentRuns {
  static constexpr size_t kMaxRuns = 32;
  std::mutex lock;
  std::vector<std::vector<AddOperation>> full;
  std::vector<std::vector<AddOperation>> empty;

  // Worker side: hands `run` back and gives it an emptied one, or clears it on the spot.
  void give_back(std::vector<AddOperation>& run) {
    {
      std::lock_guard guard(lock);
      if (full.size() < kMaxRuns) {
        full.push_back(std::move(run));
        run = {};
        if (!empty.empty()) {
          run.swap(empty.back());
          empty.pop_back();
        }
        return;
      }
    }
    run.clear();
  }
  // Adding side: frees the documents of every run handed back.
  void free_full() {
    std::vector<std::vector<AddOperation>> taken;
    {
      std::lock_guard guard(lock);
      if (full.empty()) return;
      taken.swap(full);
    }
    for (auto& run : taken) run.clear();
    std::lock_guard guard(lock);
    for (auto& run : taken) {
      if (empty.size() >= kMaxRuns) break;
      empty.push_back(std::move(run));
    }
  }
};

// The operations of one receiver, taken from the channel a run at a time.
class Operations {
 public:
  Operations(AddOperationReceiver receiver, std::shared_ptr<SpentRuns> spent)
      : receiver_(std::move(receiver)), spent_(std::move(spent)) {}
  Operations(Operations&&) = delete;
  ~Operations() {
    if (!run_.empty()) spent_->give_back(run_);
  }
  // The next operation, left in place; nullptr once the stream has ended.
  const AddOperation* peek() {
    if (next_ == run_.size() && !ended_) {
      if (!run_.empty()) spent_->give_back(run_);
      run_.clear();
      next_ = 0;
      ended_ = receiver_.recv_many(run_, kAddRunLength) == 0;
    }
    return next_ < run_.size() ? &run_[next_] : nullptr;
  }
  void pop() { ++next_; }

 private:
  AddOperationReceiver receiver_;
  std::shared_ptr<SpentRuns> spent_;
  std::vector<AddOperation> run_;
  size_t next_ = 0;
  bool ended_ = false;
};

// One cycle: fill a segment until the budget rule or the end of the stream, write it out, apply
// the deletes and hand it to the updater.
Result<void> index_documents(size_t budget, segment::index::Segment segment, Operations& operations,
                             const SegmentUpdater& updater, DeleteCursor cursor) {
  auto writer = SegmentWriter::for_segment(budget, segment);
  if (!writer) return std::unexpected(std::move(writer.error()));
  while (const AddOperation* operation = operations.peek()) {
    operations.pop();
    if (auto r = writer->add_document(*operation); !r) return r;
    if (writer->mem_usage() >= budget - 1'000'000) {
      KESTROW_LOG_INFO(kIndexWriterLog, "Buffer limit reached, flushing segment with maxdoc={}.",
                       writer->max_doc());
      break;
    }
  }
  if (!updater.is_alive()) return {};
  const uint32_t max_doc = writer->max_doc();
  KESTROW_ASSERT(max_doc > 0, "a worker never writes a segment without documents");
  auto opstamps = std::move(*writer).finalize();
  if (!opstamps) return std::unexpected(std::move(opstamps.error()));
  segment::index::Segment finished = std::move(segment).with_max_doc(max_doc);
  auto alive = apply_deletes(finished, cursor, *opstamps);
  if (!alive) return std::unexpected(std::move(alive.error()));
  segment::index::SegmentMeta meta = finished.meta();
  meta.untrack_temp_docstore();
  return updater.schedule_add_segment(SegmentEntry(std::move(meta), cursor, std::move(*alive)))
      .wait();
}

void worker_body(AddOperationReceiver receiver, std::shared_ptr<SpentRuns> spent,
                 IndexWriterBomb bomb, SegmentUpdater updater, DeleteCursor cursor, size_t budget,
                 segment::index::IndexCore index, WorkerOutcome& outcome) {
  try {
    Operations operations(std::move(receiver), std::move(spent));
    for (;;) {
      const AddOperation* first = operations.peek();
      if (!first) {
        bomb.defuse();
        return;
      }
      cursor.skip_to(first->opstamp);
      auto r = index_documents(budget, index.new_segment(), operations, updater, cursor);
      if (!r) {
        KESTROW_LOG_ERROR(kIndexWriterLog, "Indexing thread {} failed: {}", current_thread_name(),
                          r.error().to_string());
        outcome = std::move(r.error());
        return;  // the bomb goes off
      }
    }
  } catch (const std::exception& e) {
    KESTROW_LOG_ERROR(kIndexWriterLog, "Indexing thread {} panicked: {}", current_thread_name(), e.what());
    outcome = Panicked{};
  }
}

}  // namespace

struct IndexWriter::State {
  State(segment::index::IndexCore index_in, Stamper stamper_in, SegmentUpdater updater_in,
        DeleteQueue queue_in, AddOperationSender sender, AddOperationReceiver receiver,
        Opstamp committed, size_t budget, size_t threads, files::directory::DirectoryLock lock)
      : sender(std::move(sender)),
        index(std::move(index_in)),
        status(std::move(receiver)),
        updater(std::move(updater_in)),
        delete_queue(std::move(queue_in)),
        stamper(std::move(stamper_in)),
        committed_opstamp(committed),
        memory_budget(budget),
        num_threads(threads),
        directory_lock(std::move(lock)) {}

  // Added documents not yet sent, in stamp order; sent a run at a time, the rest at the commit.
  // The lock also orders the stamps: documents enter the channel in the order of their stamps.
  std::mutex pending_lock;
  std::vector<AddOperation> pending;
  std::shared_ptr<SpentRuns> spent = std::make_shared<SpentRuns>();
  AddOperationSender sender;
  std::vector<WorkerHandle> workers;
  // Workers of an old generation left behind by a failed commit; they end once their stream is
  // drained and are joined when the writer goes.
  std::vector<WorkerHandle> left_behind;
  segment::index::IndexCore index;
  IndexWriterStatus status;
  SegmentUpdater updater;
  DeleteQueue delete_queue;
  Stamper stamper;
  Opstamp committed_opstamp;
  size_t memory_budget;
  size_t num_threads;
  uint64_t worker_id = 0;
  files::directory::DirectoryLock directory_lock;

  // Ends the current stream and joins every worker; their outcomes are dropped.
  void end_workers() {
    {
      std::lock_guard lock(pending_lock);
      pending.clear();
    }
    {
      auto [throwaway, dropped] = make_bounded_channel<AddOperation>(1);
      dropped.close();
      sender = std::move(throwaway);
    }
    for (auto& w : workers) w.thread.join();
    for (auto& w : left_behind) w.thread.join();
    workers.clear();
    left_behind.clear();
  }

  // After a failed commit: the new generation gets the writer's full set of workers, so that what
  // is added from now on is indexed. When one cannot be started, the generation is killed instead
  // and adding fails, rather than documents waiting for a worker that never comes.
  void restart_workers() {
    while (workers.size() < num_threads) {
      if (auto r = add_indexing_worker(); !r) {
        KESTROW_LOG_ERROR(kIndexWriterLog, "Cannot start an indexing thread after a failed commit: {}",
                          r.error().to_string());
        IndexWriterBomb kill = status.create_bomb();
        return;
      }
    }
  }

  Result<void> add_indexing_worker() {
    auto receiver = status.operation_receiver();
    if (!receiver) {
      return std::unexpected(KestrowError::error_in_thread(
          "The index writer was killed. It can happen if an indexing worker encountered an Io "
          "error for instance."));
    }
    auto outcome = std::make_shared<WorkerOutcome>();
    const std::string name = "thrd-kestrow-index" + std::to_string(worker_id);
    try {
      std::thread thread([name, receiver = std::move(*receiver), spent = spent,
                          bomb = status.create_bomb(), updater = updater,
                          cursor = delete_queue.cursor(), budget = memory_budget, index = index,
                          outcome]() mutable {
        set_current_thread_name(name);
        worker_body(std::move(receiver), std::move(spent), std::move(bomb), std::move(updater),
                    std::move(cursor), budget, std::move(index), *outcome);
      });
      workers.push_back(WorkerHandle{std::move(thread), std::move(outcome)});
    } catch (const std::system_error& e) {
      return std::unexpected(KestrowError(kestrow_common::IoError::from_errno(e.code().value())));
    }
    ++worker_id;
    return {};
  }
};

IndexWriter::IndexWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
IndexWriter::IndexWriter(IndexWriter&&) noexcept = default;

Result<IndexWriter> IndexWriter::create(segment::index::IndexCore index, size_t num_threads,
                                        size_t memory_budget_per_thread,
                                        files::directory::DirectoryLock lock) {
  if (memory_budget_per_thread < kMemoryBudgetMin) {
    return std::unexpected(KestrowError::invalid_argument(
        "The memory arena in bytes per thread needs to be at least 15000000."));
  }
  if (memory_budget_per_thread > kMemoryBudgetMax) {
    return std::unexpected(KestrowError::invalid_argument(
        "The memory arena in bytes per thread cannot exceed 4293967295"));
  }
  // Holding the writer lock: temporary copies of meta.json and .managed.json that killed writers
  // left behind are ours to remove (nothing else would, their names being unmanaged).
  if (auto r = index.directory().remove_atomic_write_leftovers(); !r) {
    KESTROW_LOG_WARN(kIndexWriterLog, "Could not remove leftover temporary files: {}",
                     r.error().to_string());
  }
  auto [sender, receiver] = make_bounded_channel<AddOperation>(kOperationChannelCapacity);
  DeleteQueue delete_queue;
  auto meta = index.load_metas();
  if (!meta) return std::unexpected(std::move(meta.error()));
  Stamper stamper(meta->opstamp);
  auto updater = SegmentUpdater::create(index, stamper, delete_queue.cursor());
  if (!updater) return std::unexpected(std::move(updater.error()));
  auto state = std::make_unique<State>(
      std::move(index), stamper, std::move(*updater), std::move(delete_queue), std::move(sender),
      std::move(receiver), meta->opstamp, memory_budget_per_thread, num_threads, std::move(lock));
  IndexWriter writer(std::move(state));
  for (size_t i = 0; i < num_threads; ++i) {
    if (auto r = writer.state_->add_indexing_worker(); !r) return std::unexpected(r.error());
  }
  return writer;
}

IndexWriter::~IndexWriter() {
  if (!state_) return;
  state_->updater.kill();
  state_->end_workers();
  // Tasks and merges already queued still run; none outlives the writer.
  state_->updater.wait_idle();
}

FutureResult<std::optional<segment::index::SegmentMeta>> IndexWriter::merge(
    std::vector<segment::index::SegmentId> segment_ids) const {
  return state_->updater.schedule_merge(std::move(segment_ids));
}

void IndexWriter::wait_merging_threads() && {
  if (!state_) return;
  state_->end_workers();
  state_->updater.wait_merging_threads();
  IndexWriter ending(std::move(*this));
}

Result<Opstamp> IndexWriter::add_document(documents::schema::KestrowDocument document) const {
  State& s = *state_;
  std::lock_guard lock(s.pending_lock);
  const Opstamp opstamp = s.stamper.stamp();
  if (!s.status.is_alive()) {
    return std::unexpected(error_in_index_worker_thread("An index writer was killed"));
  }
  s.pending.push_back(AddOperation{opstamp, std::move(document)});
  if (s.pending.size() >= kAddRunLength) {
    if (!s.sender.send_all(s.pending)) {
      return std::unexpected(error_in_index_worker_thread("An index writer was killed"));
    }
    s.spent->free_full();
  }
  return opstamp;
}

Result<Opstamp> IndexWriter::commit() {
  State& s = *state_;
  KESTROW_LOG_INFO(kIndexWriterLog, "Preparing commit");
  {
    // The documents still waiting go to this generation's workers; when none is left to take
    // them, the failure that ended the workers is what the commit reports.
    std::lock_guard lock(s.pending_lock);
    s.sender.send_all(s.pending);
  }
  {
    auto [sender, receiver] = make_bounded_channel<AddOperation>(kOperationChannelCapacity);
    s.sender = std::move(sender);
    s.status = IndexWriterStatus(std::move(receiver));
  }
  // Workers that an earlier failed commit left draining its stream: what they wrote is part of
  // this commit.
  for (auto& w : s.left_behind) w.thread.join();
  s.left_behind.clear();
  std::vector<WorkerHandle> old = std::move(s.workers);
  s.workers.clear();
  for (size_t i = 0; i < old.size(); ++i) {
    old[i].thread.join();
    std::optional<KestrowError> failure;
    if (std::holds_alternative<Panicked>(*old[i].outcome)) {
      failure = KestrowError::error_in_thread("Any { .. }");
    } else if (auto* e = std::get_if<KestrowError>(&*old[i].outcome)) {
      failure = *e;
    } else if (auto r = s.add_indexing_worker(); !r) {
      failure = r.error();
    }
    if (failure) {
      for (size_t j = i + 1; j < old.size(); ++j) s.left_behind.push_back(std::move(old[j]));
      s.restart_workers();
      return std::unexpected(std::move(*failure));
    }
  }
  s.spent->free_full();
  const Opstamp opstamp = s.stamper.stamp();
  KESTROW_LOG_INFO(kIndexWriterLog, "Prepared commit {}", opstamp);
  KESTROW_LOG_INFO(kCommitTarget, "committing {}", opstamp);
  auto committed = s.updater.schedule_commit(opstamp, std::nullopt).wait();
  if (committed) s.committed_opstamp = *committed;
  return committed;
}

Opstamp IndexWriter::delete_documents(std::unique_ptr<segment::query::DocMatcher> target) const {
  State& s = *state_;
  // Under the adds' lock, so that the delete's stamp falls between those of the documents queued
  // before it and after it.
  std::lock_guard lock(s.pending_lock);
  const Opstamp opstamp = s.stamper.stamp();
  s.delete_queue.push(DeleteOperation{opstamp, std::move(target)});
  return opstamp;
}

Opstamp IndexWriter::delete_all_documents() {
  state_->updater.remove_all_segments();
  return state_->stamper.revert(state_->committed_opstamp);
}

const segment::index::IndexCore& IndexWriter::index() const { return state_->index; }
const SegmentUpdater& IndexWriter::segment_updater() const { return state_->updater; }
Opstamp IndexWriter::committed_opstamp() const { return state_->committed_opstamp; }

}  // namespace kestrow::indexing::indexer
