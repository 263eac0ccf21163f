#pragma once
// The server's upkeep of the lecture search index while it is used alone. A window keeps the index
// up to date while it runs (its follower); when no window holds the library (its lock on the
// library folder is free), the server's own follower does the same: once the library has been
// quiet for a few seconds it brings the index on disk up to date by the window's per-session
// update, under the engine's writer lock, so that the sessions its searches read into memory are
// only those of the last few seconds. Where there is no index of this version (none built, an
// earlier version's), it builds one the same way. Before every update it asks again whether a
// window holds the library; a window that starts meanwhile waits for the writer lock and finds
// the index current by the record the server wrote.
//
// Where the index cannot be written (a read-only disk or index folder), the searches go on
// answering for the library as it stands, and the search tools' replies say that the index is
// behind and why (`behind_note`).
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace marrowby_lib::index {
class LibraryFollower;
class LibraryIndexState;
}  // namespace marrowby_lib::index

namespace marrowby_mcp {

// Whether a program (a window) holds the library folder at `library` (a path to it or to a link
// to it): its lock on the folder, or on the lock file in it, taken by another process. Looked up
// in the system's table of locks without taking any; where that table cannot be read, a shared
// lock is tried without waiting and let go at once. A missing folder is held by nobody.
bool window_holds_library(const std::filesystem::path& library);

class IndexKeeper {
 public:
  struct Options {
    int quiet_ms = 3000;
    int first_pause_ms = 30000;  // before an update that failed is tried again (doubling)
  };

  // Starts following the library of the home folder on a thread of its own, with the index of
  // `state` (the server's, which outlives the keeper).
  explicit IndexKeeper(marrowby_lib::index::LibraryIndexState& state)
      : IndexKeeper(state, Options{}) {}
  IndexKeeper(marrowby_lib::index::LibraryIndexState& state, Options options);
  // Stops and joins the thread: an update in hand finishes first (a kill at any moment leaves the
  // index as it was before the update or after it).
  ~IndexKeeper();

  // Said by the server as it answers a call: no update or build begins while one is answered or
  // until the server has been quiet for the quiet time after it, so the two never compete for the
  // disk and the memory (one in hand goes on).
  class Answering {
   public:
    // None: no keeper hears of the call.
    explicit Answering(const IndexKeeper* keeper);
    ~Answering();
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;

   private:
    const IndexKeeper* keeper_;
  };
  IndexKeeper(const IndexKeeper&) = delete;
  IndexKeeper& operator=(const IndexKeeper&) = delete;

  // Stops following. An update or build in hand is waited for up to `wait_ms`, else left to
  // itself as the process ends: the engine's commit is atomic and the sessions an update began on
  // are recorded as pending before it writes, so the next update takes them in. Later calls do
  // nothing. Safe from any thread.
  void stop(int wait_ms = kStopWaitMs);
  static constexpr int kStopWaitMs = 5000;

  // Why the index on disk is behind the library, in words, while an update could not bring it up
  // to date (the index may not be written, say); none while it is current or being kept.
  std::optional<std::string> behind_note() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::mutex stop_mutex_;
  std::shared_ptr<marrowby_lib::index::LibraryFollower> follower_;
};

}  // namespace marrowby_mcp
