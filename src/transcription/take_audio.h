#pragma once
// Which take a transcription transcribes: its audio file in the session folder (audio.wav for the
// current take, the archive name an earlier take's audio is kept under) and the stamp its lines
// carry (the take's number and the run's). The take is chosen when the job starts, from the log as
// it stands then; a take recorded while the job runs does not move its lines.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "audio/wav/wav_reader.h"
#include "events/event_kinds.h"

namespace marrowby_lib::transcription {

// What the page asks for: a take by its 1-based number and the file its audio is in. Neither:
// the current take.
struct TakeChoice {
  std::optional<uint64_t> take;
  std::optional<std::string> file;
};

struct JobTarget {
  std::string audio_file = "audio.wav";
  // None writes lines without a take and run (a job body run on its own, in a test).
  std::optional<events::TranscriptStamp> stamp;
};

// The target of a transcription of the session in `session_dir`: the chosen take must be one of
// the log's, an earlier take's file an archive name ("audio_<time>.wav") that is in the folder,
// the current take's audio.wav. Errors are the student's words ("Take 5 is not a take of this
// lecture (it has 4)."), or the log's read error.
std::expected<JobTarget, std::string> choose_target(const std::filesystem::path& session_dir,
                                                    const TakeChoice& choice);

// The take's audio file as it is reached through the session folder, never through a link: the
// size of a regular file, or none when nothing has the name.
std::expected<std::optional<uint64_t>, std::string> take_audio_size(
    const std::filesystem::path& session_dir, const std::string& file);

// The take's audio file opened as WAV the same way, only when it is a regular file.
std::expected<audio::wav::WavReader, std::string> open_take_audio(
    const std::filesystem::path& session_dir, const std::string& file);

}  // namespace marrowby_lib::transcription
