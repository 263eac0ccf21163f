#pragma once
// The session audio file and its archives, shared by the recorder and the audio import.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "audio/wav/wav_reader.h"
#include "common/clock.h"

namespace marrowby_lib::audio {

inline constexpr const char* kAudioFileName = "audio.wav";

// "audio_" + local time as "%Y%m%d_%H%M%S" + ".wav"; `attempt` > 0 adds "_<attempt>" before ".wav".
std::string archive_file_name(std::chrono::system_clock::time_point t, unsigned attempt = 0);

// Moves `file`, which lies directly inside the open folder `folder`, to the archive name of the
// local time `clock` shows now in that folder. An existing archive is never replaced: the
// first free name of "audio_<time>.wav", "audio_<time>_1.wav", "audio_<time>_2.wav", ... is taken.
// A symbolic link in the file's place is refused rather than moved ("/…/audio.wav: symbolic link
// not followed"). Returns the archive's full path, or the operating system's error text.
std::expected<std::filesystem::path, std::string> archive_audio_file(
    int folder, const std::filesystem::path& file, const marrowby_lib::common::Clock& clock);

// Puts the archive `archive_name` (a file directly inside the open folder `folder`) back as
// audio.wav, for a step that set a take aside and then failed. What is at audio.wav then may only be
// nothing or a file of no samples (a header at most), which is replaced; anything else stays and
// the archive keeps its name ("File exists (os error 17)"). Returns the operating system's error
// text on failure.
std::expected<void, std::string> restore_archived_audio(int folder,
                                                        const std::string& archive_name);

// The session's audio file as it is reached through the session folder, never through a link: the
// size of a regular file, or none when nothing has the name. Errors name the place and the cause
// ("/…/audio.wav: symbolic link not followed", "/…/audio.wav: not a regular file", a linked
// session folder), or are the system's text.
std::expected<std::optional<uint64_t>, std::string> session_audio_size(
    const std::filesystem::path& session_dir);

// The session's audio file opened as WAV the same way, only when it is a regular file (checked
// before it is opened, so a FIFO or device is never waited on or read). Errors as above, or what is
// wrong with the header.
std::expected<wav::WavReader, std::string> open_session_audio(
    const std::filesystem::path& session_dir);

// Elapsed milliseconds of `samples` interleaved samples: ⌊⌊samples ÷ channels⌋ × 1000 ÷ rate⌋, a
// channel count or rate of 0 counting as 1 and the product saturating.
uint64_t elapsed_ms(uint64_t samples, uint64_t channels, uint64_t rate);

}  // namespace marrowby_lib::audio
