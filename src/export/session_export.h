#pragma once
// Exports of the active session into its own folder: "export.json" (the session record and every
// parsed event-log line but the transcript lines a later transcription of their take replaced, all
// object keys in ascending byte order, pretty) and "export.md" (a readable account of slide
// changes, transcript lines, markers and recording starts and stops in audio-time order; a lecture
// of several takes gives each take its own section, "## Take 2", in the order they were made).
// Both are written whole through an atomic replacement; the session record and the event log are
// only read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "session/session_meta.h"
#include "state/app_state.h"

namespace marrowby_lib::session_export {

inline constexpr const char* kExportJsonFile = "export.json";
inline constexpr const char* kExportMarkdownFile = "export.md";

// Command "export_json": the written file's path as text, or "no active session", or the failing
// read's or write's message.
std::expected<std::string, std::string> export_json(state::AppState& state);
// Command "export_markdown": the same for "export.md".
std::expected<std::string, std::string> export_markdown(state::AppState& state);

// The session folder's event log, read by the event log's own reader (missing log: empty list).
std::expected<std::vector<nlohmann::json>, std::string> read_events_from_disk(
    const std::filesystem::path& session_dir);
// The session folder's session record.
std::expected<session::SessionMeta, std::string> read_meta(
    const std::filesystem::path& session_dir);

// The export.json document.
nlohmann::json build_export_document(const session::SessionMeta& meta,
                                     const std::vector<nlohmann::json>& events);

// One line of the Markdown account.
struct Slide {
  int64_t number = 0;
};
struct Transcript {
  std::string text;
};
struct Marker {
  std::string label;
  std::string note;
};
struct RecordingStart {};
struct RecordingStop {};
using Kind = std::variant<Slide, Transcript, Marker, RecordingStart, RecordingStop>;

struct Entry {
  uint64_t timestamp_ms = 0;
  Kind kind;
  uint64_t take = 1;  // the 1-based take the line belongs to (events::log_takes)
};

// The entries of the events in log order (kinds the account does not show give none, and neither
// do transcript lines a later transcription of their take replaced).
std::vector<Entry> entries_from_events(const std::vector<nlohmann::json>& events);

// "m:ss": whole minutes (not wrapped at 60), then the seconds as two digits.
std::string format_audio_time(uint64_t timestamp_ms);

std::string render_markdown(const session::SessionMeta& meta,
                            const std::vector<nlohmann::json>& events);

}  // namespace marrowby_lib::session_export
