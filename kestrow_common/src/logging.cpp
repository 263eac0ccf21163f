/*
 * Hands out one logger per target name, all writing to a shared distributing sink that feeds
 * standard error and any active captures. A line passes two filters: the level of its logger, then
 * the level of each sink. A capture lowers the first filter to debug for its lifetime and leaves
 * the second alone, so tests see everything while the console stays as quiet as before. The
 * registry mutex guards the logger map and the stored levels.
 */
#include "kestrow_common/logging.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <map>

namespace kestrow_common::logging {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<CapturedLine> captured;
  // Guards captured between logging threads and the LogCapture readers, which do not take the
  // mutex of base_sink.
  mutable std::mutex read_mutex;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(read_mutex);
    // The name and payload are views that are valid only during this call, so both are copied into
    // strings.
    captured.push_back(CapturedLine{msg.level,
                                    std::string(msg.logger_name.data(), msg.logger_name.size()),
                                    std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

namespace {

struct Registry {
  std::mutex mutex;
  // The transparent comparator lets find take a string_view without building a string for each
  // lookup.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> stderr_sink =
      std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::info;  // of the standard-error sink
  spdlog::level::level_enum logger_level = spdlog::level::info;

  Registry() {
    stderr_sink->set_level(level);
    sinks->add_sink(stderr_sink);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every static that might log while shutting down
  return *r;
}

}  // namespace

// The returned reference stays valid after the lock is released, because entries are never removed
// from the registry.
spdlog::logger& logger(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto l = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
    // Uses the current level, so a logger first requested during a capture also emits debug lines.
    l->set_level(r.logger_level);
    it = r.loggers.emplace(std::string(target), std::move(l)).first;
  }
  return *it->second;
}

namespace {
void set_logger_levels(Registry& r, spdlog::level::level_enum level) {
  // One lock covers both the stored level and the loop, so a logger created at the same time
  // cannot miss the change.
  std::lock_guard lock(r.mutex);
  r.logger_level = level;
  for (auto& [name, l] : r.loggers) l->set_level(level);
}
}  // namespace

void set_level(spdlog::level::level_enum level) {
  Registry& r = registry();
  {
    // The inner scope releases the mutex before set_logger_levels locks it again; it is not
    // recursive, so holding it would deadlock.
    std::lock_guard lock(r.mutex);
    r.level = level;
  }
  r.stderr_sink->set_level(level);
  set_logger_levels(r, level);
}

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    previous_level_ = r.logger_level;
  }
  r.sinks->add_sink(sink_);
  // Everything reaches the capture; standard error keeps its own level.
  set_logger_levels(r, spdlog::level::debug);
}

LogCapture::~LogCapture() {
  registry().sinks->remove_sink(sink_);
  set_logger_levels(registry(), previous_level_);
}

std::vector<CapturedLine> LogCapture::lines() const {
  std::lock_guard lock(sink_->read_mutex);
  return sink_->captured;
}

size_t LogCapture::count(spdlog::level::level_enum level, std::string_view text) const {
  std::lock_guard lock(sink_->read_mutex);
  size_t n = 0;
  // Each comparison adds 0 or 1, and the text must match the whole line.
  for (const auto& l : sink_->captured) n += l.level == level && l.text == text;
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->read_mutex);
  sink_->captured.clear();
}

}  // namespace kestrow_common::logging
