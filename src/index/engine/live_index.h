#pragma once
// The index as the library stands at the moment of a search. The index on disk answers for the
// sessions it holds as they are; the sessions it lags behind (index_lag.h: changed, new or gone
// since it was built, unsure, or left pending) are read from the library by the rebuild's own
// walk into chunks and indexed in memory (memory_segment.h), one segment per session folder. A
// search runs over one searcher made of both: the disk index's segments with those sessions'
// documents deleted (by their session folder name, as an update deletes them) and the memory
// segments, scored with one set of statistics. So the answer is that of the index an update would
// bring about, without writing anything: the same hits, in the same order up to the statistics of
// documents deleted and not yet merged away (which a fresh rebuild does not count).
//
// A session whose files' statuses differ from the record but whose bytes are those the index read
// (their digests, library_sources.h) is no session the index lags behind: a library copied with
// its index costs one read of its files, not an index in memory.
//
// What was read into memory is kept between searches while the session's files keep the stamps
// they had when read, and read again once they change; the sessions the index has caught up with
// are let go. Memory segments costing at most kKeptBytes of the process's memory (not only their
// files' bytes) are kept between searches; a search that needs more keeps those of the sessions
// changed most recently up to that bound, and builds the others for itself, letting them go when
// it ends. A session is read into its segment a chunk at a time, so a large log costs its bytes
// and the segment writer's tables, never all its chunks as documents at once.
//
// Without an index of this version's rebuild (none built, an earlier version's, no record of what
// it was built from), every session of the library counts as one the index lags behind and the
// answer comes from memory alone. Safe to call from several threads; one instance per program and
// access, held by the program's index state (engine/index_state.h), whose caches (the disk index,
// the record, the digests: engine_caches.h) it reads through.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/mutex.h"
#include "index/engine/engine_caches.h"
#include "index/engine/index_lag.h"
#include "index/engine/kept_index.h"
#include "index/engine/kept_record.h"
#include "index/engine/library_sources.h"
#include "index/engine/memory_segment.h"
#include "kestrow/files/inventory.h"

namespace marrowby_lib::index {

class LiveIndex {
 public:
  static constexpr uint64_t kKeptBytes = 256ull << 20;

  struct Options {
    IndexLag::Options lag;
    uint64_t kept_bytes = kKeptBytes;
    // Off: the disk index alone, as if it never lagged (a test shows the answers then differ).
    bool memory_part = true;
    // The index state's caches, which the lag's looks go through too; none: the live index's own.
    EngineCaches* caches = nullptr;
  };

  // What a search reads, and what it was made of.
  struct View {
    std::shared_ptr<const SearchableIndex> index;
    bool from_disk = false;      // the disk index is part of it
    size_t sessions_behind = 0;  // session folder names read into memory (or gone)
  };

  explicit LiveIndex(IndexAccess access) : LiveIndex(access, Options{}) {}
  LiveIndex(IndexAccess access, Options options);

  // The view for a search of the course given (or all). `disk_required`: without a usable index
  // on disk, fail with the reason instead of answering from memory alone. Errors: "no home
  // directory"; kIndexNotBuiltText, kOutOfDateText (from disk only); the opening's text; the
  // lag's listing text; a walk's or the memory segments' text.
  std::expected<View, std::string> view(const std::optional<std::string>& course,
                                        bool disk_required);

  // Figures of what is kept, for the benchmarks and the README.
  struct Figures {
    size_t sessions = 0;  // memory segments kept
    uint64_t bytes = 0;   // their files
    uint64_t memory = 0;  // what they cost the process (MemorySegment::memory)
    uint64_t chunks = 0;
    size_t watches = 0;
    bool watching = false;
    uint64_t sessions_read = 0;  // sessions read from the library into memory since the start
  };
  Figures figures() const;

  IndexLag& lag() { return lag_; }
  EngineCaches& caches() { return caches_; }

 private:
  struct Entry {
    SessionSources stamps;  // as read, with the slide-text files the record named then
    std::shared_ptr<const MemorySegment> segment;  // none when the session has no chunks
    uint64_t chunks = 0;
  };
  using Key = std::pair<std::string, std::string>;  // course, session folder

  std::expected<std::shared_ptr<const Entry>, std::string> entry_for(int root, const Key& key);
  // Keeps the entries of `used` whose files changed most recently, as many as the bound holds
  // beside those kept already.
  void keep_latest(const std::map<Key, std::shared_ptr<const Entry>>& used) REQUIRES(mutex_);

  IndexAccess access_;
  Options options_;
  std::unique_ptr<EngineCaches> own_caches_;
  EngineCaches& caches_;
  IndexLag lag_;
  // The searchers' generations of this live index's views.
  kestrow::Inventory<kestrow::search::core::SearcherGeneration> generations_;
  mutable common::Mutex mutex_;  // the kept entries and view
  std::map<Key, std::shared_ptr<const Entry>> entries_ GUARDED_BY(mutex_);
  // The last view and what it was made of, given again while nothing changed.
  struct Made {
    std::shared_ptr<const SearchableIndex> disk;
    std::set<std::string> excluded;
    std::map<Key, std::shared_ptr<const Entry>> used;
    View view;
  };
  std::optional<Made> made_ GUARDED_BY(mutex_);
  std::atomic<uint64_t> sessions_read_{0};
  // The empty index that hosts memory-only views.
  std::shared_ptr<const SearchableIndex> host_ GUARDED_BY(mutex_);
};

}  // namespace marrowby_lib::index
