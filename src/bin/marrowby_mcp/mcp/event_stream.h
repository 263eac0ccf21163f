#pragma once
// A session's event log handed over one parsed line at a time, by the rules of
// library::read_events: a missing log has no lines, one that cannot be read gives its I/O error
// text before any line is handed over, and lines are cut and kept by the log's one rule
// (library_files/event_lines.h: a byte-order mark read past, a line that is not UTF-8 or does not
// parse passed over). A tool can so write each event as soon as it is parsed, and no line's value
// outlives its visit.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/open_below.h"
#include "library_files/event_lines.h"
#include "library_files/session_files.h"
#include "mcp/call_context.h"
#include "mcp/library.h"

namespace marrowby_mcp {

// The lines themselves, not blank, UTF-8, unparsed.
std::expected<void, std::string> for_each_event_line(
    const library::SessionFolder& session, const std::function<void(std::string_view)>& visit);
// The log of a session folder opened already, read into `text` (its bytes as they are): false
// when there is none; errors as for_each_event_line gives them.
std::expected<bool, std::string> read_checked_event_log(
    const marrowby_lib::library_files::SessionFiles& files, std::string& text);

// Memory for a log that is kept from one use to the next (up to a few MiB) on each thread, so that
// a reply of a long log does not pay for fresh pages each time. Taken while in use, so that a
// second log read meanwhile gets a buffer of its own.
class KeptLogBuffer {
 public:
  KeptLogBuffer();
  ~KeptLogBuffer();
  KeptLogBuffer(const KeptLogBuffer&) = delete;
  KeptLogBuffer& operator=(const KeptLogBuffer&) = delete;
  std::string& text() { return text_; }

 private:
  std::string text_;
};

// for_each_event_line for the files of a session folder opened already, the log read into kept
// memory; `visit` is called straight, as a line costs little.
template <class Visit>
std::expected<void, std::string> for_each_event_line(
    const marrowby_lib::library_files::SessionFiles& files, Visit&& visit) {
  KeptLogBuffer log;
  auto read = read_checked_event_log(files, log.text());
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return {};
  marrowby_lib::library_files::EventLines lines(log.text());
  while (auto line = lines.next()) visit(*line);
  return {};
}

std::expected<void, std::string> for_each_event(
    const library::SessionFolder& session, const std::function<void(const library::Json&)>& visit);

// Opens the log of a session folder opened already, for reading from its start: none when there
// is none (missing, or a link, which counts as absent); the error text when it is there and cannot
// be opened, or is not a regular file.
std::expected<std::optional<marrowby_lib::common::UniqueFd>, std::string> open_checked_event_log(
    const marrowby_lib::library_files::SessionFiles& files);

// Writes the value of each line of the open log `fd` (read from its offset to its end, cut and kept
// as for_each_event_line cuts and keeps them) that is one JSON value as the next item of `items`,
// as parsing and writing it would; once over the limit, such lines are only counted. A line of
// more than `max_line` bytes, which no reply could carry, is passed over as soon as that many are
// read, without being parsed or kept, so that what a call holds stays within a few times
// `max_line` whatever the log holds. The lines passed over are told as those of `session`
// (library_files::session_label). Error: the system's text when a read fails.
std::expected<void, std::string> relay_event_lines(int fd, std::string_view session,
                                                   BoundedArray& items, size_t max_line);

}  // namespace marrowby_mcp
