#pragma once
// The desktop program's follower of the library: a thread that learns from the index's file
// watches (engine/index_lag.h) what changed in the library, whoever changed it (this program, a
// second computer syncing the library, an editor, another program), and
// - says when the library's listing changed (a course or session came or went, a session's record
//   was written), so that the window lists it again;
// - says how many sessions the index lags behind and, once the library has been quiet for the
//   quiet time, brings the index up to date with an update, its progress reported as a rebuild's.
// Without an index of this version it only follows the listing (the window's start or a click
// builds the index), with one exception: an index that was there and went without this program
// removing it (a library restored from a backup that leaves caches out) is rebuilt once by itself,
// as a start with no index would, searches answering from memory meanwhile. An update that meets
// another build running is tried again once that build ended. An update is never run again at once
// without a new change: one that fails (a damaged index included, said in words) and one that
// leaves sessions behind are tried again after a pause that doubles up to five minutes, the first
// pause after a new change. An update that meets another program writing the index (an assistant
// server that kept it while no window ran) waits for that writer, looking again shortly after,
// and never repeats what it took in. Searches answer for the library as it stands meanwhile
// (lecture_index.h): the update keeps the index on disk close to it, so that little is read into
// memory.
//
// While another program holds the library folder now at the library's path (this program's own
// folder was moved or replaced under it: library_held(false)), the follower writes nothing there:
// no update and no rebuild. It says once that an update is held back, and takes the library up
// again once it is held again.
//
// The follower waits on the lag's generation (index_lag.h), which whoever takes the watches'
// events counts up: a change a search took from the queue while the follower was busy is news to
// it all the same. A change that moves neither the listing nor the count behind (a line written
// to a session already behind, or while the index is being built) is told once the library is
// quiet and no build runs, so that the window reads again what it shows.
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/clock.h"
#include "index/build_progress.h"

namespace marrowby_lib::index {

class LibraryIndexState;

inline constexpr const char* kLibraryChangedEvent = "library-changed";

struct LibraryNews {
  bool listing = false;              // the listing changed since the last news (or first news)
  size_t behind = 0;                 // the sessions the index lags behind now
  bool updating = false;             // an update starts now
  std::optional<std::string> error;  // why the update that just ended failed
  bool held_back = false;  // an update is due, but another program holds the library folder

  bool operator==(const LibraryNews&) const = default;
};

// The page's form: {"listing":bool,"behind":n,"updating":bool,"error":text or null,
// "held_back":bool}.
nlohmann::json news_payload(const LibraryNews& news);

class LibraryFollower {
 public:
  struct Options {
    int quiet_ms = 3000;
    int first_pause_ms = 30000;  // the first pause before an update is tried again
    std::function<void(const LibraryNews&)> on_news;  // on the follower's thread
    ProgressSink progress;                            // the updates' progress
    std::shared_ptr<const marrowby_lib::common::Clock> clock =
        nullptr;  // the manifests' build times
    // Asked on the follower's thread before every update or rebuild: false while the index is
    // not this program's to write (a window holds the library); the follower then only follows
    // until it is asked again. None: always.
    std::function<bool()> may_write = nullptr;
    // The assistant server's follower, the index's only writer while no window runs: it follows
    // the library through the server's own watch (the one its searches read), and builds the
    // index itself where there is none of this version (none built, an earlier version's, one
    // without its record, one only a rebuild mends) once the library has been quiet, as the
    // window's start or a click would.
    bool assistant = false;
  };

  // Starts following the library of the home folder with the index of `state`, which outlives
  // the follower.
  LibraryFollower(LibraryIndexState& state, Options options);
  // Stops following and joins the thread (an update in hand finishes first).
  ~LibraryFollower();
  // Whether this program holds the library folder at the path: while it does not, nothing is
  // written there (an update in hand finishes first). Callable from any thread.
  void library_held(bool held);
  LibraryFollower(const LibraryFollower&) = delete;
  LibraryFollower& operator=(const LibraryFollower&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether a follower is rebuilding an index that went from under it: searches then answer from
// memory rather than wait for that rebuild.
bool follower_restoring_index(const LibraryIndexState& state);

// Said by this program's removal of the index before it begins and after it ended: an index this
// program removed is not one that went from under the follower.
void index_removal_begins(const LibraryIndexState& state);
void index_removal_ended(const LibraryIndexState& state);

}  // namespace marrowby_lib::index
