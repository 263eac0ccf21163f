/*
 * Runs commands by name, either at once through dispatch or later through CommandQueue. submit
 * asks lane_of where a command belongs, wraps dispatch and the done callback into one call, and
 * hands it to a serial lane or to the group that runs calls alone. A serial lane is one thread
 * taking calls from a deque, which it shares with push and the destructor under a mutex.
 */
#include "commands/commands.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "commands/command_table.h"

namespace marrowby_lib::commands {
namespace {

// These names must match the command table letter for letter: a misspelled one quietly runs
// in_order.
constexpr std::pair<std::string_view, Lane> kLanes[] = {
    {"create_session", Lane::documents},
    {"add_documents", Lane::documents},
    {"backfill_slide_text", Lane::documents},
    {"persist_slide_ocr", Lane::documents},
    {"download_whisper_model", Lane::downloads},
    {"build_search_index", Lane::alone},
    {"update_search_index", Lane::alone},
    {"import_audio", Lane::alone},
    {"stop_transcription", Lane::alone},
    {"reveal_in_folder", Lane::alone},
    {"open_external_url", Lane::alone},
    {"search_hybrid", Lane::searches},
};

}  // namespace

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

Reply dispatch(Application& app, std::string_view name, const nlohmann::json& args) {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) return std::unexpected(fmt::format("unknown command `{}`", name));
  return entry->run(app, args);
}

Lane lane_of(std::string_view name) {
  for (const auto& [command, lane] : kLanes)
    if (command == name) return lane;
  return Lane::in_order;
}

// The thread is the last member, so the mutex, deque and flag exist before run uses them.
CommandQueue::SerialLane::SerialLane() : thread_([this] { run(); }) {}

CommandQueue::SerialLane::~SerialLane() {
  {
    // Set under the lock, or a worker just about to sleep could miss the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void CommandQueue::SerialLane::push(std::function<void()> call) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  cv_.notify_one();
}

void CommandQueue::SerialLane::run() {
  for (;;) {
    std::function<void()> call;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !calls_.empty(); });
      // Tested before the deque is read, so calls still waiting at shutdown are dropped and their
      // done never runs.
      if (stopping_) return;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    // Run without the lock, so push does not wait for a long command.
    call();
  }
}

CommandQueue::CommandQueue(Application& app) : app_(app) {}

CommandQueue::~CommandQueue() = default;

void CommandQueue::submit(std::string name, nlohmann::json args, std::function<void(Reply)> done) {
  // Must come before name is moved into the call.
  const Lane lane = lane_of(name);
  auto call = [this, name = std::move(name), args = std::move(args),
               done = std::move(done)]() mutable {
    Reply reply = dispatch(app_, name, args);
    if (done) done(std::move(reply));
  };
  switch (lane) {
    case Lane::in_order:
      in_order_.push(std::move(call));
      return;
    case Lane::documents:
      documents_.push(std::move(call));
      return;
    case Lane::downloads:
      downloads_.push(std::move(call));
      return;
    case Lane::alone:
      alone_.start(std::move(call));
      return;
    case Lane::searches:
      searches_.push(std::move(call));
      return;
  }
}

}  // namespace marrowby_lib::commands
