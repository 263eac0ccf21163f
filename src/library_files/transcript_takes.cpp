/*
 * Assigns each log line to a take and marks the transcript lines that a later transcription of the
 * same take has replaced. Takes are counted from the start and import lines, then transcript lines
 * may name another take. The last transcript line of a take, in log order, decides which run is
 * current there. Dropping replaced lines builds on that result, while numbering the next run reads
 * the log alone.
 */
#include "library_files/transcript_takes.h"

#include <marrowby_json/members.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace marrowby_lib::library_files {

namespace {

bool is_kind(const nlohmann::json& e, std::string_view t) {
  const std::string* k = marrowby_json::string_member(e, "t");
  return k != nullptr && *k == t;
}

}  // namespace

LogTakes log_takes(const std::vector<nlohmann::json>& events) {
  LogTakes out;
  out.take.resize(events.size());
  out.replaced.assign(events.size(), false);
  uint64_t begun = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (is_kind(events[i], "recording_start") || is_kind(events[i], "audio_import")) ++begun;
    // Lines before the first start would be in take 0; they are put in take 1.
    out.take[i] = std::max<uint64_t>(begun, 1);
  }
  out.count = std::max<uint64_t>(begun, 1);

  // The run of each transcript line (none for a line without one) and its take; the run of a
  // take's last line is the take's current transcription.
  std::vector<std::optional<uint64_t>> run(events.size());
  std::map<uint64_t, std::optional<uint64_t>> current;
  for (size_t i = 0; i < events.size(); ++i) {
    if (!is_kind(events[i], "transcript")) continue;
    const auto named = marrowby_json::whole_member(events[i], "take");
    // Needs the final count, hence a second pass: a line may name a take that begins further down.
    if (named && *named >= 1 && *named <= out.count) out.take[i] = *named;
    run[i] = marrowby_json::whole_member(events[i], "run");
    current[out.take[i]] = run[i];
  }
  for (size_t i = 0; i < events.size(); ++i) {
    if (!is_kind(events[i], "transcript")) continue;
    // A missing run compares as a value of its own, so unnumbered lines stay current together
    // until a numbered one ends their take.
    out.replaced[i] = current[out.take[i]] != run[i];
  }
  return out;
}

std::vector<nlohmann::json> current_lines(const std::vector<nlohmann::json>& events) {
  const LogTakes takes = log_takes(events);
  std::vector<nlohmann::json> out;
  out.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i)
    if (!takes.replaced[i]) out.push_back(events[i]);
  return out;
}

uint64_t next_run(const std::vector<nlohmann::json>& events) {
  uint64_t last = 0;
  for (const nlohmann::json& e : events) {
    if (!is_kind(e, "transcript")) continue;
    if (const auto run = marrowby_json::whole_member(e, "run")) last = std::max(last, *run);
  }
  // At the largest value the number is repeated, since adding one would wrap to 0.
  return last == UINT64_MAX ? last : last + 1;
}

}  // namespace marrowby_lib::library_files
