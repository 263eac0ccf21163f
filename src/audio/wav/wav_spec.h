#pragma once
// The format of a WAV file's samples as its "fmt " chunk states it.
#include <cstdint>

namespace marrowby_lib::audio::wav {

enum class SampleKind { Int, Float };

struct WavSpec {
  uint16_t channels = 1;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 16;
  SampleKind sample_kind = SampleKind::Int;

  bool operator==(const WavSpec&) const = default;
};

// Size of the canonical header our writer produces: RIFF header, 16-byte "fmt " chunk, "data" chunk
// header.
inline constexpr uint64_t kCanonicalHeaderSize = 44;

}  // namespace marrowby_lib::audio::wav
