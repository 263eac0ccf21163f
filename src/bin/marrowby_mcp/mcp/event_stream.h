#pragma once
// A session's event log written into a reply one line at a time, by the rules of
// library::read_events: a missing log has no lines, one that cannot be read gives its I/O error
// text before any line is written, and lines are cut and kept by the log's one rule
// (library_files/event_lines.h: a byte-order mark read past, a line that is not UTF-8 or does not
// parse passed over). No line's value outlives its visit.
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

// Opens the log of a session folder opened already, for reading from its start: none when there
// is none (missing, or a link, which counts as absent); the error text when it is there and cannot
// be opened, or is not a regular file.
std::expected<std::optional<marrowby_lib::common::UniqueFd>, std::string> open_checked_event_log(
    const marrowby_lib::library_files::SessionFiles& files);

// Writes the value of each line of the open log `fd` (read from its offset to its end, cut and kept
// by that rule) that is one JSON value as the next item of `items`,
// as parsing and writing it would; once over the limit, such lines are only counted. A line of
// more than `max_line` bytes, which no reply could carry, is passed over as soon as that many are
// read, without being parsed or kept, so that what a call holds stays within a few times
// `max_line` whatever the log holds. The lines passed over are told as those of `session`
// (library_files::session_label). Error: the system's text when a read fails.
std::expected<void, std::string> relay_event_lines(int fd, std::string_view session,
                                                   BoundedArray& items, size_t max_line);

}  // namespace marrowby_mcp
