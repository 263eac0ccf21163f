#pragma once
// The event lines the core itself writes, built with their fixed keys so that every writer
// (recorder, transcription jobs, audio import) produces the same shape. The page writes its own
// kinds ("marker", "slide_change", "slide_annotation", "slide_annotation_update",
// "slide_annotation_delete") through the command "append_event". Every position is in milliseconds
// from the start of "audio.wav".
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library_files/transcript_takes.h"

namespace marrowby_lib::events {

namespace kind {
inline constexpr std::string_view recording_start = "recording_start";
inline constexpr std::string_view recording_resume = "recording_resume";
inline constexpr std::string_view recording_pause = "recording_pause";
inline constexpr std::string_view recording_stop = "recording_stop";
inline constexpr std::string_view transcript = "transcript";
inline constexpr std::string_view audio_import = "audio_import";
inline constexpr std::string_view marker = "marker";
inline constexpr std::string_view slide_change = "slide_change";
inline constexpr std::string_view slide_annotation = "slide_annotation";
inline constexpr std::string_view slide_annotation_update = "slide_annotation_update";
inline constexpr std::string_view slide_annotation_delete = "slide_annotation_delete";
}  // namespace kind

// A new take, at position 0. sample_format: "I8", "I16", "I32", "U8", "U16", "F32" or "F64".
nlohmann::json recording_start_event(uint64_t sample_rate, uint64_t channels,
                                     std::string_view sample_format);
// Recording goes on into the existing audio at the duration recorded so far.
nlohmann::json recording_resume_event(uint64_t timestamp_ms);
nlohmann::json recording_pause_event(uint64_t timestamp_ms);
nlohmann::json recording_stop_event(uint64_t timestamp_ms);

enum class TranscriptSource { whisper, deepgram_proxy };

// Where a transcript line belongs: "take", the 1-based number of the take whose audio it
// transcribes, and "run", the number of the transcription that wrote it (1 for a session's first,
// one more for each after it). Lines written before transcriptions were numbered have neither.
struct TranscriptStamp {
  uint64_t take = 1;
  uint64_t run = 1;
};

// One recognised segment; the text is trimmed of white space. None when nothing is left of it,
// since a transcript line never has empty text.
std::optional<nlohmann::json> transcript_event(uint64_t start_ms, uint64_t end_ms,
                                               std::string_view text, TranscriptSource source,
                                               std::optional<TranscriptStamp> stamp = std::nullopt);

// The takes of a log, the take of each line and the transcript lines a later transcription
// replaced (library_files/transcript_takes.h).
using library_files::current_lines;
using library_files::log_takes;
using library_files::LogTakes;
using library_files::next_run;

// The session audio was replaced by an imported file, at position 0. "source" is the imported
// file's name without its folder ("" when the path has none); archived_previous is the name under
// which the earlier "audio.wav" was kept, or none.
nlohmann::json audio_import_event(const std::filesystem::path& imported, uint64_t duration_ms,
                                  const std::optional<std::string>& archived_previous);

}  // namespace marrowby_lib::events
