#pragma once
// Session audio as the speech model wants it: one channel of 32-bit floats in [-1, 1] at 16 kHz.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "audio/wav/wav_reader.h"

namespace marrowby_lib::transcription::whisper {

inline constexpr uint32_t kModelSampleRate = 16000;

// Reads the rest of an opened WAV file into mono samples at the file's own rate. Integer samples
// are divided by 2^(bits-1) - 1 and clamped to [-1, 1]; 32-bit float samples are taken as they
// are, other float widths give nothing. Unreadable samples are skipped. Channels are averaged; a
// last, incomplete frame is divided by the full channel count too.
// Errors: "zero-channel wav"; "zero sample-rate wav" (no rate to convert from).
std::expected<std::vector<float>, std::string> wav_to_mono_f32(audio::wav::WavReader& reader);

// Linear-interpolation resampling from `rate` to 16 kHz; a 16 kHz input comes back unchanged.
// Output length is floor(count / (rate / 16000)). rate must not be 0.
std::vector<float> resample_to_16k(std::span<const float> mono, uint32_t rate);

}  // namespace marrowby_lib::transcription::whisper
