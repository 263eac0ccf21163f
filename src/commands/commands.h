#pragma once
// The 44 commands of the page: name → argument extraction → the owning operation → JSON reply or
// the operation's message. `dispatch` is the one entry for the window shell and for tests;
// `CommandQueue` runs them off the window's thread, on lanes (see `Lane`): the commands a take
// needs never wait behind long work, and everything else keeps the order it arrived in.
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "common/worker_group.h"
#include "index/build_progress.h"
#include "index/library_index_state.h"
#include "state/app_handle.h"
#include "state/app_state.h"

namespace marrowby_lib::commands {

// What the commands work on: the application's shared state, its handle to the page and the
// library index's state of the program (handed to the follower too). Declared so that the state
// goes first: destroying it stops and joins a transcription worker still running; the index's
// state goes after it.
struct Application {
  explicit Application(state::AppHandle h) : handle(std::move(h)) {}
  state::AppHandle handle;
  index::LibraryIndexState index;
  state::AppState state;
  // Makes, for each index rebuild, a sink that is handed every progress report of that rebuild
  // after the page is sent it, on the rebuild's thread (where a test holds or watches a rebuild).
  // None by default; set before the first command.
  std::function<index::ProgressSink()> rebuild_progress;
};

// Records keep their declared key order; free-form maps arrive with sorted keys.
using Reply = std::expected<nlohmann::ordered_json, std::string>;

// True for the 44 command names (exact, case-sensitive).
bool is_command(std::string_view name);

// Runs one command to completion on the calling thread. An unknown name answers
// "unknown command `NAME`" (the shell normally checks is_command first).
Reply dispatch(Application& app, std::string_view name, const nlohmann::json& args);

// Where a command runs.
// - in_order: the command thread, one command at a time in arrival order: every short command,
//   the recorder's and the event log's among them.
// - documents: a thread of its own, in arrival order among themselves: creating a session and
//   adding documents (office conversion), the slide-text backfill and saved slide text, which all
//   write a session's documents and slide-text files.
// - downloads: a thread of its own, in arrival order among themselves (one model file at a time).
// - alone: a thread for each call, so that the work's own guard answers a second call at once:
//   the index rebuild ("index build already in progress"), the audio import, stopping a
//   transcription (it waits for the piece in hand) and handing a folder or page to the desktop.
// - searches: a thread of its own, in arrival order among themselves: the window's searches, which
//   wait for a whole rebuild in hand where no index of this version was there before it.
enum class Lane { in_order, documents, downloads, alone, searches };
Lane lane_of(std::string_view name);

class CommandQueue {
 public:
  explicit CommandQueue(Application& app);
  // Finishes the commands in hand and those running alone, drops the queued rest, joins.
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // `done` runs on the thread that ran the command; it must not block for long.
  void submit(std::string name, nlohmann::json args, std::function<void(Reply)> done);

 private:
  // One thread running its calls in arrival order.
  class SerialLane {
   public:
    SerialLane();
    ~SerialLane();
    void push(std::function<void()> call);

   private:
    void run();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> calls_;
    bool stopping_ = false;
    std::thread thread_;
  };

  Application& app_;
  marrowby_lib::common::WorkerGroup alone_;
  SerialLane documents_;
  SerialLane downloads_;
  SerialLane searches_;
  SerialLane in_order_;  // last: stopped first
};

}  // namespace marrowby_lib::commands
