#pragma once
// The full rebuild of the lecture search index: every document is deleted, one chunk document is
// added for each transcript line, live highlight or note and slide page with text of the whole
// library, the result is committed and "manifest.json" rewritten. Only one rebuild runs at a time
// in the process ("index build already in progress"); across processes the engine's writer lock
// keeps a second writer out. The rebuild runs on its caller's thread; the writer's own threads do
// the indexing.
//
// The engine's part is one narrow seam, `ChunkWriter`, opened by a `WriterFactory` on the index
// with the writer budget: delete everything, add chunks, commit. Nothing added is visible before
// the commit, and a writer dropped without one leaves the index as it was.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "index/engine/index_failures.h"
#include "index/engine/library_walk.h"
#include "index/engine/open_index.h"
#include "index/index_status.h"
#include "index/lecture_index.h"
#include "kestrow/files/error.h"

namespace marrowby_lib::index {

class IndexLag;
struct EngineCaches;

inline constexpr const char* kBuildInProgressText = "index build already in progress";

// The index's slot: one rebuild, update or deletion of the index at a time in the process. Held
// from take() until destroyed.
class IndexSlot {
 public:
  // None while the slot is held.
  static std::optional<IndexSlot> take();
  IndexSlot(IndexSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  IndexSlot(const IndexSlot&) = delete;
  IndexSlot& operator=(const IndexSlot&) = delete;
  IndexSlot& operator=(IndexSlot&&) = delete;
  ~IndexSlot();

 private:
  IndexSlot() = default;
  bool held_ = true;
};

// The walk's sink in front of the writer: keeps the engine error of an add that failed, so that
// the failure is said in words (index_failures.h) rather than through the walk's copy of the
// engine's text.
class FailureKeepingSink final : public ChunkSink {
 public:
  explicit FailureKeepingSink(ChunkSink& writer) : writer_(writer) {}
  kestrow::Result<void> add(const Chunk& chunk) override;
  // The error of the add that failed; none when none did.
  const std::optional<kestrow::KestrowError>& failure() const { return failure_; }

 private:
  ChunkSink& writer_;
  std::optional<kestrow::KestrowError> failure_;
};

// The writer's memory, shared evenly by its indexing threads.
inline constexpr size_t kWriterMemoryBudget = 52'428'800;
inline constexpr size_t kMaxWriterThreads = 3;

struct WriterBudget {
  size_t threads = 1;
  size_t bytes_per_thread = kWriterMemoryBudget;

  bool operator==(const WriterBudget&) const = default;
};

// min(processors, 3) threads, a processor count of 0 (unknown) counting as 1, and the budget
// divided among them (17,476,266 bytes each for 3).
WriterBudget writer_budget(unsigned processors);

// The engine side of a rebuild. `add` queues one chunk's document.
class ChunkWriter : public ChunkSink {
 public:
  virtual kestrow::Result<void> delete_all_documents() = 0;
  // Queues the deletion of every chunk of the session folder name (in any course) added before.
  virtual kestrow::Result<void> delete_session(const std::string& session_id) = 0;
  virtual kestrow::Result<void> commit() = 0;
};

// Opens the index's single writer (taking its lock without waiting).
using WriterFactory = std::function<kestrow::Result<std::unique_ptr<ChunkWriter>>(
    const OpenedIndex& index, WriterBudget budget)>;

// Rebuilds the index with a writer from `open_writer`, reporting to `progress`; the manifest's
// build time is the local time `clock` shows when the commit is done. An engine folder
// holding an index that cannot be opened (a damaged meta.json, say) is emptied and the index made
// anew, unless a writer holds it. Errors, each with the index left as it was unless said otherwise:
// "index build already in progress" (also while a deletion runs); the text of
// open_or_create_index; a writer's failure in words, with "writer: " + the engine's text after them
// (a writer elsewhere holding the index among them); "no home directory"; a listing's system text;
// an adding error in words with the engine's text; a commit's failure in words with "commit: " +
// the engine's text (the index as the engine leaves it); after the commit, the manifest's path or
// write error (index rebuilt, old manifest kept, no "done" event).
//
// A library root that cannot be found commits the emptied index, removes an earlier manifest so
// the status agrees with the index, sends no progress and answers "not built" with zeros.
std::expected<IndexStatus, std::string> build_search_index(
    const WriterFactory& open_writer, const ProgressSink& progress,
    const marrowby_lib::common::Clock& clock = *marrowby_lib::common::shared_system_clock());

// Why an update cannot be made and the whole index must be rebuilt: no index, no manifest or
// "sources.json" (or one that cannot be read), an index of an earlier version or schema.
inline constexpr const char* kNeedsRebuildText = LectureIndex::kNeedsUpdateRebuildText;

// Brings the index up to date with the library for just the sessions whose files changed,
// appeared or disappeared since the last rebuild or update (library_sources.h): each such session
// folder name's chunks are deleted and those of its folders now in the library added, in one
// commit; then the manifest and "sources.json" are rewritten. A session whose files hold the bytes
// the index read from them under other statuses (copied, restored, written again with the same
// bytes) is not taken in again: only its new statuses are written into "sources.json". Nothing
// changed: nothing is written. Shares the rebuild's slot ("index build already in progress"). `progress` hears "starting" and
// "done" with the count of sessions taken in.
//
// A kill at any point leaves the index as before the update or after it: the sessions are first
// written down as pending in "sources.json", and the next update takes them in again.
// Errors: kNeedsRebuildText (also for an index the engine finds damaged, which only a whole
// rebuild mends); those of the rebuild's steps (writer, listing, adding, commit).
std::expected<IndexStatus, std::string> update_search_index(
    const WriterFactory& open_writer, const ProgressSink& progress,
    const marrowby_lib::common::Clock& clock = *marrowby_lib::common::shared_system_clock());
// The same through the caches of the program's index state (none: the call's own), and given the
// program's lag: the sessions are those it knows to differ from the record the program keeps
// (index_lag.h), with no whole pass over the library (none given: the pass).
std::expected<IndexStatus, std::string> update_search_index(
    const WriterFactory& open_writer, const ProgressSink& progress,
    const marrowby_lib::common::Clock& clock, EngineCaches* caches, IndexLag* lag);

// Whether a rebuild or an update runs in this process now, and a wait until none does.
bool index_build_running();
void wait_for_index_build();

}  // namespace marrowby_lib::index
