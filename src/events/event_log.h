#pragma once
// The session's event log (library_files::kEventsFile): one compact JSON value per line, keys in
// ascending byte order at every level, appended and never rewritten. Every append in the process
// goes through one mutex, so lines from different threads never interleave and each line is on disk
// (data-synced) when its append returns. Reading takes no lock: a half-written last line simply
// fails to parse and is skipped. The lines are cut by the rules all readers of a log share
// (library_files/event_lines.h).
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "library_files/names.h"

namespace marrowby_lib::events {

// Held by every append from opening the log to closing it; nothing else is locked while it is
// held, so it comes last in every lock order.
extern marrowby_lib::common::Mutex event_log_lock;

// File name of the log inside a session folder.
inline constexpr std::string_view kEventsFileName = library_files::kEventsFile;

// Appends one line to the log in session_dir, creating the file when missing. Errors:
// "opening <log path>" when the log cannot be opened (a session or course folder reached through a
// link counts as missing), "opening <log path>: symbolic link not followed" when the log itself is
// a link (nothing is written through it), otherwise the file system's error text.
// A write that fails (a full disk cuts it short) takes the log back to what it held, so no part of
// the line stays. A log left ending in a partial line all the same (a crash mid-write) gets a line
// feed first, so the new line never glues onto the broken one.
std::expected<void, std::string> append_event_line(const std::filesystem::path& session_dir,
                                                   const nlohmann::json& event)
    EXCLUDES(event_log_lock);

// The same, taking the value over.
std::expected<void, std::string> append_event_internal(const std::filesystem::path& session_dir,
                                                       nlohmann::json event)
    EXCLUDES(event_log_lock);

// The desktop program's reading of a log, for the command "read_events" and the export: a missing
// log (or one reached through a link) reads as an empty list; its lines are cut and kept by the
// rule of library_files/event_lines.h (a byte-order mark read past, a line that is not UTF-8 or
// does not parse passed over and told on standard error, every other line kept); only a failing
// read fails the whole read.
std::expected<std::vector<nlohmann::json>, std::string> read_events_in(
    const std::filesystem::path& session_dir);

// The same for a session folder already opened (without following links); the log inside it is
// opened without following a link either, and a linked log reads as a missing one. `session`
// names it in the diagnostic line (library_files::session_label).
std::expected<std::vector<nlohmann::json>, std::string> read_events_at(int session_folder,
                                                                       std::string_view session);

// The compact line form of a value (without the line feed): keys sorted, no spaces.
std::string to_line(const nlohmann::json& event);

}  // namespace marrowby_lib::events
