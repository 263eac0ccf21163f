/*
 * Walks the chunks of a RIFF/WAVE input until it meets the sample data, and returns where the
 * samples lie and how they are stored. parse_layout draws its bytes through ByteInput, so one
 * parser serves memory, stdio streams and plain descriptors. It counts its own position in `pos`,
 * because ByteInput cannot report one; each read or skip that succeeds has to be matched there.
 * The fmt chunk must come first, since the function returns as soon as it reaches the data chunk.
 */
#include "audio/wav/wav_layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace marrowby_lib::audio::wav::detail {

namespace {
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
}  // namespace

std::expected<WavLayout, std::string> parse_layout(ByteInput& in, uint64_t file_size) {
  unsigned char riff[12];
  if (!in.read(riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::unexpected("not a RIFF/WAVE file");
  }
  uint64_t pos = 12;
  WavLayout layout;
  bool have_fmt = false;
  for (;;) {
    unsigned char header[8];
    if (!in.read(header, sizeof header)) {
      return std::unexpected(have_fmt ? "no data chunk" : "no fmt chunk");
    }
    pos += 8;
    const uint32_t size = le32(header + 4);
    if (std::memcmp(header, "fmt ", 4) == 0) {
      if (size < 16) return std::unexpected(fmt::format("fmt chunk too short ({} bytes)", size));
      unsigned char f[40] = {};
      const uint32_t take = std::min<uint32_t>(size, sizeof f);
      if (!in.read(f, take)) return std::unexpected("truncated fmt chunk");
      // What is left of a long fmt chunk plus the pad byte after an odd size; the pad is not
      // counted in `size`.
      const uint64_t rest = static_cast<uint64_t>(size - take) + (size & 1u);
      if (rest > 0 && !in.skip(rest)) return std::unexpected("truncated fmt chunk");
      pos += take + rest;
      uint16_t tag = le16(f);
      const uint16_t channels = le16(f + 2);
      const uint32_t rate = le32(f + 4);
      const uint16_t block_align = le16(f + 12);
      const uint16_t bits = le16(f + 14);
      if (tag == kFormatExtensible) {
        if (take < 40) return std::unexpected("extensible fmt chunk too short");
        tag = le16(f + 24);  // first two bytes of the sub-format GUID
      }
      if (tag != kFormatPcm && tag != kFormatFloat) {
        return std::unexpected(fmt::format("unsupported WAV format tag {:#06x}", tag));
      }
      // The container may be wider than the sample: 24 bits in stereo with a block of 8 gives 8 /
      // 2 = 4 bytes, not 3. The bit count decides only when the block size is unusable.
      uint16_t bytes = static_cast<uint16_t>((bits + 7) / 8);
      if (channels > 0 && block_align > 0 && block_align % channels == 0) {
        bytes = static_cast<uint16_t>(block_align / channels);
      }
      if (bytes == 0) return std::unexpected("invalid WAV sample size of 0 bits");
      layout.spec =
          WavSpec{.channels = channels,
                  .sample_rate = rate,
                  .bits_per_sample = bits,
                  .sample_kind = tag == kFormatFloat ? SampleKind::Float : SampleKind::Int};
      layout.bytes_per_sample = bytes;
      have_fmt = true;
    } else if (std::memcmp(header, "data", 4) == 0) {
      if (!have_fmt) return std::unexpected("data chunk before fmt chunk");
      // `pos` is already past the 8-byte chunk header, whose last four bytes are the size: 40 and
      // 44 in a canonical file.
      layout.data_size_offset = pos - 4;
      layout.data_offset = pos;
      const uint64_t available = file_size > pos ? file_size - pos : 0;
      layout.data_length = std::min<uint64_t>(size, available);
      layout.declared_length = size;
      return layout;
    } else {
      // Widened before the pad is added, so a size of 0xFFFFFFFF cannot wrap to 0.
      const uint64_t skip = static_cast<uint64_t>(size) + (size & 1u);
      if (pos + skip > file_size || !in.skip(skip))
        return std::unexpected(have_fmt ? "no data chunk" : "no fmt chunk");
      pos += skip;
    }
  }
}

}  // namespace marrowby_lib::audio::wav::detail
