// The engine's logging facade over spdlog.
//
// Loggers are named by module path ("kestrow::directory::mmap_directory") and share one sink list;
// the levels used are error, warn, info and debug. KESTROW_LOG_DEBUG(target, fmt, args...) and
// friends look the logger up once per call site. Tests install a LogCapture to read what was
// logged.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow_common::logging {

// The logger of a target; created on first use, never freed.
spdlog::logger& logger(std::string_view target);

// The level below which engine lines are dropped (info by default).
void set_level(spdlog::level::level_enum level);

struct CapturedLine {
  spdlog::level::level_enum level;
  std::string target;
  std::string text;
};

// Captures every engine log line (all levels) while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  // Number of captured lines with this level and text.
  size_t count(spdlog::level::level_enum level, std::string_view text) const;
  void clear();

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace kestrow_common::logging

#define KESTROW_LOG_AT(level, target, ...)                                             \
  do {                                                                                 \
    static ::spdlog::logger& kestrow_log_ = ::kestrow_common::logging::logger(target); \
    if (kestrow_log_.should_log(level)) kestrow_log_.log(level, __VA_ARGS__);          \
  } while (0)

#define KESTROW_LOG_ERROR(target, ...) KESTROW_LOG_AT(::spdlog::level::err, target, __VA_ARGS__)
#define KESTROW_LOG_WARN(target, ...) KESTROW_LOG_AT(::spdlog::level::warn, target, __VA_ARGS__)
#define KESTROW_LOG_INFO(target, ...) KESTROW_LOG_AT(::spdlog::level::info, target, __VA_ARGS__)
#define KESTROW_LOG_DEBUG(target, ...) KESTROW_LOG_AT(::spdlog::level::debug, target, __VA_ARGS__)
