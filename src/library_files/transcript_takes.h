#pragma once
// Which take each line of an event log belongs to, and which transcript lines are current: the
// one fold of a log's takes that every reader follows (the window, the export, the index's walk
// and the assistant server's tools).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace marrowby_lib::library_files {

// The takes of a log. A take begins with a "recording_start" or an "audio_import" line; what the
// log holds before its first such line belongs to the first take, so a log always has one. A line
// belongs to the take it stands in, except a transcript line naming a take of the log ("take"),
// which belongs to that one. Of the transcript lines of one take, only those of the take's last
// transcription are current: the run of its last transcript line (a line without "run" counting
// as one run of its own with every other such line), so a second transcription of a take replaces
// the first for every reader, and an earlier log reads as it always did.
struct LogTakes {
  uint64_t count = 1;          // takes in the log, at least 1
  std::vector<uint64_t> take;  // per line: the 1-based take it belongs to
  std::vector<bool> replaced;  // per line: a transcript line of an earlier transcription
};
LogTakes log_takes(const std::vector<nlohmann::json>& events);

// The log without the transcript lines a later transcription of their take replaced.
std::vector<nlohmann::json> current_lines(const std::vector<nlohmann::json>& events);

// The number the next transcription of this log's session writes as its "run".
uint64_t next_run(const std::vector<nlohmann::json>& events);

}  // namespace marrowby_lib::library_files
