/*
 * Prepares WAV audio for the speech model in two steps that the caller runs in order: decoding to
 * mono floats at the file's own rate, then resampling to 16 kHz. The first step refuses a rate of
 * 0, which the second must not be given.
 */
#include "transcription/whisper/wav_mono.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace marrowby_lib::transcription::whisper {

using audio::wav::SampleKind;

std::expected<std::vector<float>, std::string> wav_to_mono_f32(audio::wav::WavReader& reader) {
  const auto spec = reader.spec();
  if (spec.channels == 0) return std::unexpected(std::string("zero-channel wav"));
  if (spec.sample_rate == 0) return std::unexpected(std::string("zero sample-rate wav"));

  std::vector<float> interleaved;
  const uint64_t total = reader.remaining_samples();
  interleaved.reserve(static_cast<size_t>(total));  // bounded by the file's size
  if (spec.sample_kind == SampleKind::Int) {
    // Keeps the shift below between 0 and 31, whatever width the header states.
    const int bits = std::clamp<int>(spec.bits_per_sample, 1, 32);
    const float max = static_cast<float>((int64_t{1} << (bits - 1)) - 1);
    for (uint64_t i = 0; i < total; ++i) {
      if (auto s = reader.next_int()) {
        // The negative range reaches one step further than the positive: at 16 bits max is 32767,
        // so -32768 gives slightly less than -1 and is clamped.
        interleaved.push_back(std::clamp(static_cast<float>(*s) / max, -1.0f, 1.0f));
      }
    }
  } else if (spec.bits_per_sample == 32) {
    for (uint64_t i = 0; i < total; ++i) {
      if (auto s = reader.next_f32()) interleaved.push_back(*s);
    }
  }

  const size_t channels = spec.channels;
  if (channels == 1) return interleaved;
  std::vector<float> mono;
  mono.reserve(interleaved.size() / channels + 1);
  const float divisor = static_cast<float>(channels);
  for (size_t i = 0; i < interleaved.size(); i += channels) {
    float sum = 0.0f;
    const size_t end = std::min(i + channels, interleaved.size());
    for (size_t j = i; j < end; ++j) sum += interleaved[j];
    mono.push_back(sum / divisor);
  }
  return mono;
}

std::vector<float> resample_to_16k(std::span<const float> mono, uint32_t rate) {
  assert(rate != 0 && "resample_to_16k: sample rate 0");
  if (rate == kModelSampleRate) return {mono.begin(), mono.end()};
  const double ratio = static_cast<double>(rate) / 16000.0;
  const size_t count = mono.size();
  // An empty input gives length 0, so the loop does not run and count - 1 is not evaluated.
  const auto out_len = static_cast<size_t>(std::floor(static_cast<double>(count) / ratio));
  std::vector<float> out;
  out.reserve(out_len);
  for (size_t i = 0; i < out_len; ++i) {
    // At 44100 Hz the ratio is 2.75625, so output 1 lies at 2.75625 and mixes 0.24375 of sample 2
    // with 0.75625 of sample 3.
    const double p = ratio * static_cast<double>(i);
    const double kf = std::floor(p);
    // p < count for every i below out_len; the clamp only guards against rounding.
    const size_t k = std::min(static_cast<size_t>(kf), count - 1);
    const float f = static_cast<float>(p - kf);
    // Past the last sample there is no right neighbour, so the last one stands in. From 8000 Hz
    // with 4 samples, output 7 lies at 3.5 and takes sample 3 for both.
    const size_t k1 = std::min(k + 1, count - 1);
    out.push_back((1.0f - f) * mono[k] + f * mono[k1]);
  }
  return out;
}

}  // namespace marrowby_lib::transcription::whisper
