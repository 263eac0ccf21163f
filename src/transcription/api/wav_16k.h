#pragma once
// The hosted path's audio preparation: the session's "audio.wav" as 16 kHz mono float samples, and
// a run of those samples as the in-memory 16-bit WAV file that one upload carries.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "audio/wav/wav_spec.h"
#include "transcription/error_chain.h"

namespace marrowby_lib::transcription::api {

inline constexpr uint32_t kTargetRate = 16000;

// Reads session_dir / `file` (a take's audio; "audio.wav" the current one's): integer samples scaled by 2^(bits-1) and clamped to [-1, 1],
// 32-bit float samples unchanged, channels averaged, then linearly resampled to 16 kHz.
std::expected<std::vector<float>, ErrorChain> read_wav_16k_mono(
    const std::filesystem::path& session_dir, const std::string& file = "audio.wav");

// The conversion steps on their own, for samples already decoded.
std::vector<float> mix_to_mono(std::span<const float> interleaved, uint16_t channels);
std::vector<float> resample_to_16k(std::span<const float> mono, uint32_t rate);

// A mono 16 kHz 16-bit PCM WAV file of the samples: each clamped to [-1, 1], times 32767,
// truncated toward zero (NaN counts as 0).
std::expected<std::vector<unsigned char>, std::string> encode_wav_16k(
    std::span<const float> samples);

}  // namespace marrowby_lib::transcription::api
