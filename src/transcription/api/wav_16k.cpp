/*
 * Turns a session's WAV file into 16 kHz mono float samples, and packs such samples into an
 * in-memory WAV. Reading checks that the file is there, opens it, decodes samples to floats still
 * interleaved by channel, averages each frame, then interpolates to the target rate. The functions
 * share no state: each hands a new vector to the next. Read failures come back as an ErrorChain,
 * encoding failures as a plain string.
 */
#include "transcription/api/wav_16k.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "audio/session_audio.h"
#include "audio/wav/wav_reader.h"
#include "audio/wav/wav_writer.h"
#include "paths/paths.h"
#include "transcription/take_audio.h"

namespace marrowby_lib::transcription::api {

namespace audio = marrowby_lib::audio;
namespace wav = marrowby_lib::audio::wav;

std::vector<float> mix_to_mono(std::span<const float> interleaved, uint16_t channels) {
  // Also keeps a count of 0 away from the division and the loop stride below.
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  std::vector<float> out;
  // The extra slot is for an incomplete last frame: 5 samples in 2 channels make 5 / 2 + 1 = 3
  // outputs.
  out.reserve(interleaved.size() / channels + 1);
  const auto divisor = static_cast<float>(channels);
  for (size_t i = 0; i < interleaved.size(); i += channels) {
    const size_t end = std::min(interleaved.size(), i + channels);
    float sum = 0.0f;
    for (size_t j = i; j < end; ++j) sum += interleaved[j];
    out.push_back(sum / divisor);  // a last, incomplete run is divided by the full count too
  }
  return out;
}

// Walks the output and looks back into the input by linear interpolation. From 8000 Hz r is 2, so
// output 1 sits at input position 0.5, halfway between samples 0 and 1. The rate must not be 0,
// which read_wav_16k_mono checks before calling.
std::vector<float> resample_to_16k(std::span<const float> mono, uint32_t rate) {
  if (rate == kTargetRate) return {mono.begin(), mono.end()};
  const double r = static_cast<double>(kTargetRate) / static_cast<double>(rate);
  const auto length = static_cast<size_t>(std::llround(static_cast<double>(mono.size()) * r));
  std::vector<float> out;
  out.reserve(length);
  const size_t count = mono.size();
  for (size_t i = 0; i < length; ++i) {
    const double p = static_cast<double>(i) / r;
    const auto k = static_cast<size_t>(std::floor(p));
    const float a = k < count ? mono[k] : 0.0f;
    // Past the last input sample there is no right neighbour, so the last value is held: 3 samples
    // at 8000 Hz give 6 outputs, and output 5 at position 2.5 repeats sample 2.
    const float b = k + 1 < count ? mono[k + 1] : a;
    const auto frac = static_cast<float>(p - static_cast<double>(k));
    out.push_back(a + frac * (b - a));
  }
  return out;
}

std::expected<std::vector<float>, ErrorChain> read_wav_16k_mono(
    const std::filesystem::path& session_dir, const std::string& file) {
  const std::filesystem::path audio = session_dir / file;
  // Reached through the session folder only; a link or special file in its place is named.
  const auto size = take_audio_size(session_dir, file);
  // Two layers: an error means the lookup failed, an empty value inside a success means there is
  // no such file. Only the second gets the "not found" message.
  if (size && !*size) {
    return std::unexpected(ErrorChain(
        file == "audio.wav" ? std::string("audio.wav not found in session — record something first")
                            : file + " not found in session"));
  }
  // A failed lookup is put into the reader's own type, so it shares the "opening ..." error below
  // with a failed open.
  auto reader = size ? open_take_audio(session_dir, file)
                     : std::expected<wav::WavReader, std::string>(std::unexpect, size.error());
  if (!reader) {
    return std::unexpected(
        ErrorChain("opening " + paths::path_text(audio), std::move(reader.error())));
  }
  const wav::WavSpec spec = reader->spec();
  // A rate of 0 leaves no sensible length for the resampled signal.
  if (spec.sample_rate == 0) {
    return std::unexpected(ErrorChain(file + " declares a sample rate of 0"));
  }
  const uint16_t channels = std::max<uint16_t>(spec.channels, 1);

  std::vector<float> interleaved;
  interleaved.reserve(static_cast<size_t>(reader->total_samples()));
  if (spec.sample_kind == wav::SampleKind::Int) {
    // 16 bits give 32768, so -32768 becomes exactly -1.0 and 32767 just under 1.0. A declared
    // width of 0 is raised to 1, which keeps the exponent from going negative.
    const double scale = std::ldexp(1.0, std::max<int>(spec.bits_per_sample, 1) - 1);
    while (reader->remaining_samples() > 0) {
      auto v = reader->next_int();
      if (!v) break;  // unreadable from here on (cut file, unsupported width)
      const double x = static_cast<double>(*v) / scale;
      interleaved.push_back(static_cast<float>(std::clamp(x, -1.0, 1.0)));
    }
  } else {
    while (reader->remaining_samples() > 0) {
      auto v = reader->next_f32();
      if (!v) break;  // only 32-bit float samples are read
      interleaved.push_back(*v);
    }
  }
  // A first read that fails ends up here too; a later failure keeps the samples decoded before it.
  if (interleaved.empty()) {
    return std::unexpected(ErrorChain("audio.wav has no samples (silent recording?)"));
  }
  std::vector<float> mono = mix_to_mono(interleaved, channels);
  interleaved = {};
  return resample_to_16k(mono, spec.sample_rate);
}

std::expected<std::vector<unsigned char>, std::string> encode_wav_16k(
    std::span<const float> samples) {
  auto writer = wav::WavWriter::in_memory(wav::WavSpec{.channels = 1,
                                                       .sample_rate = kTargetRate,
                                                       .bits_per_sample = 16,
                                                       .sample_kind = wav::SampleKind::Int});
  if (!writer) return std::unexpected(std::move(writer.error()));
  for (float s : samples) {
    // NaN is tested first because clamp would pass it through, and converting NaN to an integer is
    // undefined. With the factor 32767, 0.5 becomes 16383 and -1.0 becomes -32767, so -32768 is
    // not produced.
    const double c = std::isnan(s) ? 0.0 : std::clamp(static_cast<double>(s), -1.0, 1.0);
    if (auto w = writer->write_sample(static_cast<int16_t>(std::trunc(c * 32767.0))); !w) {
      return std::unexpected(std::move(w.error()));
    }
  }
  // The bytes are taken only after finalize has succeeded.
  if (auto f = writer->finalize(); !f) return std::unexpected(std::move(f.error()));
  return writer->bytes();
}

}  // namespace marrowby_lib::transcription::api
