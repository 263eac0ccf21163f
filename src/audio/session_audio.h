#pragma once
// The session audio file and its archives, shared by the recorder and the audio import.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace marrowby_lib::audio {

inline constexpr const char* kAudioFileName = "audio.wav";

// "audio_" + local time as "%Y%m%d_%H%M%S" + ".wav"; `attempt` > 0 adds "_<attempt>" before ".wav".
std::string archive_file_name(std::chrono::system_clock::time_point t, unsigned attempt = 0);

// Moves `file`, which lies directly inside the open folder `folder`, to the archive name of the
// process clock's current local time in that folder. An existing archive is never replaced: the
// first free name of "audio_<time>.wav", "audio_<time>_1.wav", "audio_<time>_2.wav", ... is taken.
// A symbolic link in the file's place is refused rather than moved ("/…/audio.wav: symbolic link
// not followed"). Returns the archive's full path, or the operating system's error text.
std::expected<std::filesystem::path, std::string> archive_audio_file(
    int folder, const std::filesystem::path& file);

// Elapsed milliseconds of `samples` interleaved samples: ⌊⌊samples ÷ channels⌋ × 1000 ÷ rate⌋, a
// channel count or rate of 0 counting as 1 and the product saturating.
uint64_t elapsed_ms(uint64_t samples, uint64_t channels, uint64_t rate);

}  // namespace marrowby_lib::audio
