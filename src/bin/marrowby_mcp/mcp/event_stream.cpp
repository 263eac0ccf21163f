#include "mcp/event_stream.h"

#include <cerrno>
#include <cstdint>

#include "common/open_below.h"
#include "library_files/event_lines.h"
#include "marrowby_json/json.h"
#include "marrowby_json/utf8.h"
#include "mcp/json_relay.h"

namespace marrowby_mcp {

namespace {

// The log buffer is used again from one call to the next up to this size.
constexpr size_t kKeptLogCapacity = size_t{4} << 20;

thread_local std::string kept_log;

}  // namespace

KeptLogBuffer::KeptLogBuffer() : text_(std::move(kept_log)) {}

KeptLogBuffer::~KeptLogBuffer() {
  if (text_.capacity() <= kKeptLogCapacity) kept_log = std::move(text_);
}

std::expected<bool, std::string> read_checked_event_log(
    const marrowby_lib::library_files::SessionFiles& files, std::string& text) {
  auto log = files.open_event_log();
  if (!log) {
    // A log that is not there (missing, or a link, which counts as absent) has no lines; one that
    // is there and cannot be opened gives its error text.
    using Kind = marrowby_lib::common::LibraryFileError::Kind;
    const auto& error = log.error();
    if (error.kind == Kind::Link ||
        (error.kind == Kind::System && (error.os_errno == ENOENT || error.os_errno == ENOTDIR)))
      return false;
    return std::unexpected(error.message());
  }
  auto read = marrowby_lib::common::read_all_into(log->get(), SIZE_MAX, text);
  if (!read) return std::unexpected(read.error().message());
  log->reset();
  return true;
}

std::expected<void, std::string> for_each_event_line(
    const library::SessionFolder& session, const std::function<void(std::string_view)>& visit) {
  auto folder = session.files();
  if (!folder) return {};
  return for_each_event_line(*folder, visit);
}

std::expected<void, std::string> for_each_event(
    const library::SessionFolder& session, const std::function<void(const library::Json&)>& visit) {
  return for_each_event_line(session, [&](std::string_view line) {
    if (auto event = marrowby_json::parse(line)) visit(*event);
  });
}

void relay_event_lines(std::string_view log, std::string_view session, BoundedArray& items) {
  JsonRelay relay;
  marrowby_lib::library_files::SkippedLines skipped{std::string(session)};
  marrowby_lib::library_files::EventLines lines(log, &skipped);
  // A line is written straight from the log's text only when the whole log is UTF-8; else every
  // line is cut first, so that one that is not UTF-8 is passed over.
  const bool all_utf8 = marrowby_json::utf8::is_valid_utf8(log);
  for (;;) {
    if (all_utf8 && !items.over()) {
      size_t taken = 0;
      items.add_if(
          [&](TextWriter& w) {
            taken = relay.write_line(lines.rest(), w);
            return taken != 0;
          },
          [] { return false; });
      if (taken != 0) {
        lines.skip(taken);
        continue;
      }
    }
    const auto line = lines.next();
    if (!line) return;
    bool kept = false;
    items.add_if([&](TextWriter& w) { return kept = relay.write(*line, w); },
                 [&] { return kept = relay.valid(*line); });
    if (!kept) lines.pass_over(marrowby_lib::library_files::kLineNotJson);
  }
}

}  // namespace marrowby_mcp
