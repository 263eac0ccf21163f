#include "commands/commands.h"

#include <fmt/format.h>

#include <array>

#include "commands/command_table.h"

namespace marrowby_lib::commands {
namespace {

constexpr std::string_view kImportAudio = "import_audio";

}  // namespace

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

Reply dispatch(Application& app, std::string_view name, const nlohmann::json& args) {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) return std::unexpected(fmt::format("unknown command `{}`", name));
  return entry->run(app, args);
}

CommandQueue::CommandQueue(Application& app) : app_(app), thread_([this] { run(); }) {}

CommandQueue::~CommandQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void CommandQueue::submit(std::string name, nlohmann::json args, std::function<void(Reply)> done) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{std::move(name), std::move(args), std::move(done)});
  }
  cv_.notify_one();
}

void CommandQueue::run() {
  for (;;) {
    Call call;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !calls_.empty(); });
      if (stopping_) return;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    if (call.name == kImportAudio) {
      // The import decodes a whole file; it answers later and never holds up the commands behind
      // it.
      blocking_.start([this, call = std::move(call)]() mutable {
        Reply reply = dispatch(app_, call.name, call.args);
        if (call.done) call.done(std::move(reply));
      });
      continue;
    }
    Reply reply = dispatch(app_, call.name, call.args);
    if (call.done) call.done(std::move(reply));
  }
}

}  // namespace marrowby_lib::commands
