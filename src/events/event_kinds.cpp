/*
 * Builds the core's event lines as JSON objects in memory; writing them to a log is left to the
 * caller. Each builder starts from the shared pair of kind and position, then adds the members of
 * its own kind. The objects sort their keys themselves, so the order of the assignments has no
 * effect on the line.
 */
#include "events/event_kinds.h"

#include <marrowby_json/utf8.h>

#include "paths/paths.h"

namespace marrowby_lib::events {
namespace {

// The view is copied into a JSON string, so it need not outlive the call.
nlohmann::json at(std::string_view t, uint64_t timestamp_ms) {
  return nlohmann::json{{"t", t}, {"timestamp_ms", timestamp_ms}};
}

}  // namespace

nlohmann::json recording_start_event(uint64_t sample_rate, uint64_t channels,
                                     std::string_view sample_format) {
  nlohmann::json e = at(kind::recording_start, 0);
  e["sample_rate"] = sample_rate;
  e["channels"] = channels;
  e["sample_format"] = sample_format;
  return e;
}

nlohmann::json recording_resume_event(uint64_t timestamp_ms) {
  return at(kind::recording_resume, timestamp_ms);
}

nlohmann::json recording_pause_event(uint64_t timestamp_ms) {
  return at(kind::recording_pause, timestamp_ms);
}

nlohmann::json recording_stop_event(uint64_t timestamp_ms) {
  return at(kind::recording_stop, timestamp_ms);
}

std::optional<nlohmann::json> transcript_event(uint64_t start_ms, uint64_t end_ms,
                                               std::string_view text, TranscriptSource source,
                                               std::optional<TranscriptStamp> stamp) {
  const std::string_view trimmed = marrowby_json::utf8::trim(text);
  // Tested after trimming, so a text of nothing but white space gives no event either.
  if (trimmed.empty()) return std::nullopt;
  nlohmann::json e = at(kind::transcript, start_ms);
  e["end_ms"] = end_ms;
  e["text"] = trimmed;
  e["source"] = source == TranscriptSource::whisper ? "whisper" : "deepgram_proxy";
  // Both numbers are written or neither, which keeps an unnumbered line distinct from one of take
  // 1, run 1.
  if (stamp) {
    e["take"] = stamp->take;
    e["run"] = stamp->run;
  }
  return e;
}

nlohmann::json audio_import_event(const std::filesystem::path& imported, uint64_t duration_ms,
                                  const std::optional<std::string>& archived_previous) {
  nlohmann::json e = at(kind::audio_import, 0);
  e["source"] = paths::path_text(imported.filename());
  e["duration_ms"] = duration_ms;
  // The key is present in both cases, with null when no earlier audio was kept.
  e["archived_previous"] =
      archived_previous ? nlohmann::json(*archived_previous) : nlohmann::json(nullptr);
  return e;
}

}  // namespace marrowby_lib::events
