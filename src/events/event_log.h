#pragma once
// The session's event log, "events.jsonl": one compact JSON value per line, keys in ascending byte
// order at every level, appended and never rewritten. Every append in the process goes through one
// mutex, so lines from different threads never interleave and each line is on disk (data-synced)
// when its append returns. Reading takes no lock: a half-written last line simply fails to parse
// and is skipped.
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "state/app_state.h"

namespace marrowby_lib::events {

// File name of the log inside a session folder.
inline constexpr const char* kEventsFileName = "events.jsonl";

// Appends one line to session_dir / "events.jsonl", creating the file when missing. Errors:
// "opening <log path>" when the log cannot be opened (a session or course folder reached through a
// link counts as missing), "opening <log path>: symbolic link not followed" when the log itself is
// a link (nothing is written through it), otherwise the file system's error text.
// A write that fails (a full disk cuts it short) takes the log back to what it held, so no part of
// the line stays. A log left ending in a partial line all the same (a crash mid-write) gets a line
// feed first, so the new line never glues onto the broken one.
std::expected<void, std::string> append_event_line(const std::filesystem::path& session_dir,
                                                   const nlohmann::json& event);

// The same, taking the value over.
std::expected<void, std::string> append_event_internal(const std::filesystem::path& session_dir,
                                                       nlohmann::json event);

// Command "append_event": appends the page's value unchanged to the active session's log.
// Fails with "no active session" when none is open.
std::expected<void, std::string> append_event(state::AppState& state, nlohmann::json event);

// Command "read_events": every parsed line of the active session's log, in file order.
std::expected<std::vector<nlohmann::json>, std::string> read_events(state::AppState& state);

// The one reader of a log, shared by read_events and the export: a missing log (or one reached
// through a link) reads as an empty list; lines end at LF (a CR before it is dropped; a last line
// without LF counts); blank and unparseable lines are skipped; a read failure or bytes that are not
// UTF-8 fail the whole read.
std::expected<std::vector<nlohmann::json>, std::string> read_events_in(
    const std::filesystem::path& session_dir);

// The same for a session folder already opened (without following links); the log inside it is
// opened without following a link either, and a linked log reads as a missing one.
std::expected<std::vector<nlohmann::json>, std::string> read_events_at(int session_folder);

// The compact line form of a value (without the line feed): keys sorted, no spaces.
std::string to_line(const nlohmann::json& event);

}  // namespace marrowby_lib::events
