#pragma once
// A session's event log handed over one parsed line at a time, by the rules of
// library::read_events: a missing log has no lines, one that cannot be read (or is not UTF-8)
// gives its I/O error text before any line is handed over, and lines are cut and skipped as
// library_files::parse_event_lines cuts and skips them. A tool can so write each event as soon as it is
// parsed, and no line's value outlives its visit.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "mcp/library.h"

namespace marrowby_mcp {

// The lines themselves, not blank, unparsed; the log was checked to be UTF-8.
std::expected<void, std::string> for_each_event_line(
    const library::SessionFolder& session, const std::function<void(std::string_view)>& visit);
// The same for the files of a session folder opened already. The log is read into memory kept
// from one call to the next (up to a few MiB), so that a reply of a long log does not pay for
// fresh pages each time.
std::expected<void, std::string> for_each_event_line(
    const marrowby_lib::library_files::SessionFiles& files,
    const std::function<void(std::string_view)>& visit);

std::expected<void, std::string> for_each_event(
    const library::SessionFolder& session, const std::function<void(const library::Json&)>& visit);

}  // namespace marrowby_mcp
