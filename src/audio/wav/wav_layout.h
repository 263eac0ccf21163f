#pragma once
// Where a WAV file's samples lie: the parsed "fmt " chunk and the byte range of the "data" chunk.
// Shared by the reader and the writer's append mode; not part of the module's surface.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>

#include "audio/wav/wav_spec.h"

namespace marrowby_lib::audio::wav::detail {

struct WavLayout {
  WavSpec spec;
  uint16_t bytes_per_sample = 2;   // container size of one sample
  uint64_t data_size_offset = 40;  // position of the data chunk's size field
  uint64_t data_offset = 44;       // first sample byte
  uint64_t data_length = 0;        // declared length, cut to what the file holds
  uint64_t declared_length = 0;    // the data chunk's size field as it stands
};

// Reads exactly n bytes at the current position; false at the end of the input.
class ByteInput {
 public:
  virtual ~ByteInput() = default;
  virtual bool read(void* dst, size_t n) = 0;
  virtual bool skip(uint64_t n) = 0;
};

// Parses the RIFF/WAVE header from the start of `in`: chunks other than "fmt " and "data" are
// skipped, the data chunk's length is limited to the `file_size` bytes that exist. Leaves `in` at
// the first sample.
std::expected<WavLayout, std::string> parse_layout(ByteInput& in, uint64_t file_size);

inline uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace marrowby_lib::audio::wav::detail
