// IndexWriter: the single writer of one index.
//
// Every operation gets a stamp; added documents travel, in runs of up to 64, through a bounded
// channel (10000 documents; a fast producer blocks) to a fixed number of worker threads
// "thrd-kestrow-indexN", each building in-memory segments that it writes out when its budget is
// reached or its channel ends, then hands to the segment updater. `commit` sends the last run,
// replaces the channel, waits for every worker of the old one (each replaced by a new worker), and
// has the updater publish the new meta. A worker that fails ends its channel generation: adding
// documents fails until the next commit, which reports the failure and starts the writer's full
// set of workers on the new channel (what the failed worker held is lost; the commit said so), so
// a commit that succeeds holds every document added since. Merges run in the background
// as the merge policy proposes them after every change of the segment lists, or on request
// (`merge`). Dropping the writer discards what was not committed, waits for the updater's tasks
// and merges still in flight (which no longer change anything) and releases the writer lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "kestrow/documents/schema/document.h"
#include "kestrow/files/directory/directory.h"
#include "kestrow/files/error.h"
#include "kestrow/indexing/indexer/operation.h"
#include "kestrow/indexing/indexer/segment_updater.h"
#include "kestrow/segment/index/index_core.h"

namespace kestrow::indexing::indexer {

inline constexpr size_t kMemoryBudgetMin = 15'000'000;
inline constexpr size_t kMemoryBudgetMax = 4'293'967'295;
inline constexpr size_t kOperationChannelCapacity = 10'000;
// Added documents are handed to the workers in runs of this many (the last run of a commit may be
// shorter): one lock and at most one wake-up per run.
inline constexpr size_t kAddRunLength = 64;

class IndexWriter {
 public:
  // Budget out of bounds: InvalidArgument. The errors of loading the meta, creating the updater
  // and starting the workers (IoError). On any failure the lock is released.
  static Result<IndexWriter> create(segment::index::IndexCore index, size_t num_threads,
                                    size_t memory_budget_per_thread,
                                    files::directory::DirectoryLock lock);

  IndexWriter(IndexWriter&&) noexcept;
  IndexWriter& operator=(IndexWriter&&) = delete;
  ~IndexWriter();

  // Queues the document; its stamp. ErrorInThread once a worker of this generation failed. Safe to
  // call from several threads at once.
  Result<Opstamp> add_document(documents::schema::KestrowDocument document) const;
  // Every document added so far becomes part of meta.json; the commit's stamp.
  Result<Opstamp> commit();
  // Drops every segment from the registers and sets the stamps back to the last commit's, which it
  // returns. The change reaches disk with the next commit.
  Opstamp delete_all_documents();
  // Deletes every document that `target` matches and that was added before this call, committed
  // or not; documents added after it stay. The change reaches disk with the next commit. The
  // delete's stamp.
  Opstamp delete_documents(std::unique_ptr<segment::query::DocMatcher> target) const;
  // Merges these segments (all uncommitted or all committed) in the background; the future yields
  // the merged segment's meta, none when no document of theirs was alive. Errors as
  // SegmentUpdater::schedule_merge gives them.
  FutureResult<std::optional<segment::index::SegmentMeta>> merge(
      std::vector<segment::index::SegmentId> segment_ids) const;
  // Ends the writer once every merge has run to its end (merges started meanwhile included).
  // Documents not committed are discarded, as when the writer is dropped.
  void wait_merging_threads() &&;

  const segment::index::IndexCore& index() const;
  const SegmentUpdater& segment_updater() const;
  Opstamp committed_opstamp() const;

  struct State;

 private:
  explicit IndexWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrow::indexing::indexer
