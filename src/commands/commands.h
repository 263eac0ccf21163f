#pragma once
// The 44 commands of the page: name → argument extraction → the owning operation → JSON reply or
// the operation's message. `dispatch` is the one entry for the window shell and for tests;
// `CommandQueue` runs commands one at a time, in arrival order, on one serial command thread so
// that the window stays responsive and progress events flow while a long command runs.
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
#include "state/app_handle.h"
#include "state/app_state.h"

namespace marrowby_lib::commands {

// What the commands work on: the application's shared state and its handle to the page. Declared so
// that the state goes first: destroying it stops and joins a transcription worker still running.
struct Application {
  explicit Application(state::AppHandle h) : handle(std::move(h)) {}
  state::AppHandle handle;
  state::AppState state;
};

// Records keep their declared key order; free-form maps arrive with sorted keys.
using Reply = std::expected<nlohmann::ordered_json, std::string>;

// True for the 44 command names (exact, case-sensitive).
bool is_command(std::string_view name);

// Runs one command to completion on the calling thread. An unknown name answers
// "unknown command `NAME`" (the shell normally checks is_command first).
Reply dispatch(Application& app, std::string_view name, const nlohmann::json& args);

class CommandQueue {
 public:
  explicit CommandQueue(Application& app);
  ~CommandQueue();  // finishes the command in hand and running imports, drops the rest, joins
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // `done` runs on the command thread (for import_audio on a pool thread); it must not block for
  // long.
  void submit(std::string name, nlohmann::json args, std::function<void(Reply)> done);

 private:
  struct Call {
    std::string name;
    nlohmann::json args;
    std::function<void(Reply)> done;
  };
  void run();

  Application& app_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Call> calls_;
  bool stopping_ = false;
  marrowby_common::WorkerGroup blocking_;  // audio imports, which may overlap with any command
  std::thread thread_;
};

}  // namespace marrowby_lib::commands
