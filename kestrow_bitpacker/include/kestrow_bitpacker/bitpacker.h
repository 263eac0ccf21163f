// The engine's bit stream: n values of one width w (0 to 56, or 64) packed least significant bit
// first, without gaps, in exactly ceil(n·w / 8) bytes.
//
// BitPacker writes such a stream; it does not mask values, so a writer must take w from the very
// values it packs (compute_num_bits). BitUnpacker reads one value with a single unaligned 8-byte
// load, and batches of values 32 at a time. BitUnpacker holds no data and is freely shared between
// threads.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "kestrow_common/io_error.h"
#include "kestrow_common/owned_bytes.h"

namespace kestrow_bitpacker {

// Packed width of a value: 0 for 0, its significant bits below 2^56, 64 from 2^56 on (57..63 never
// occur, so that any value fits in one 8-byte load from its first byte).
constexpr uint8_t compute_num_bits(uint64_t n) {
  const auto amplitude = static_cast<uint8_t>(64 - std::countl_zero(n));
  return amplitude <= 56 ? amplitude : 64;
}

class BitPacker {
 public:
  BitPacker() = default;

  // Appends val at width num_bits; every completed 64-bit word goes to the output as 8 LE bytes.
  void write(uint64_t val, uint8_t num_bits, std::vector<uint8_t>& out) {
    if (auto word = push(val, num_bits)) append_word(*word, out);
  }
  // The same over a writer with write_all(span) -> IoResult<void>.
  template <typename W>
  kestrow_common::IoResult<void> write(uint64_t val, uint8_t num_bits, W& out) {
    if (auto word = push(val, num_bits)) {
      uint8_t bytes[8];
      store_le(*word, bytes);
      return out.write_all(std::span<const uint8_t>(bytes, 8));
    }
    return {};
  }

  // Writes the ceil(k/8) low bytes of the k pending bits, if any, and empties the accumulator.
  void close(std::vector<uint8_t>& out) {
    uint8_t bytes[8];
    const size_t n = take_pending(bytes);
    out.insert(out.end(), bytes, bytes + n);
  }
  template <typename W>
  kestrow_common::IoResult<void> close(W& out) {
    uint8_t bytes[8];
    const size_t n = take_pending(bytes);
    if (n == 0) return {};
    return out.write_all(std::span<const uint8_t>(bytes, n));
  }

 private:
  // Adds the value to the accumulator; returns the completed word when one is full.
  std::optional<uint64_t> push(uint64_t val, uint8_t num_bits) {
    const uint32_t w = num_bits;
    if (written_ + w > 64) {
      mini_buffer_ |= val << written_;
      const uint64_t full = mini_buffer_;
      mini_buffer_ = val >> (64 - written_);
      written_ = written_ + w - 64;
      return full;
    }
    if (w != 0) mini_buffer_ |= val << written_;
    written_ += w;
    if (written_ == 64) {
      const uint64_t full = mini_buffer_;
      mini_buffer_ = 0;
      written_ = 0;
      return full;
    }
    return std::nullopt;
  }
  size_t take_pending(uint8_t (&bytes)[8]) {
    const size_t n = (written_ + 7) / 8;
    store_le(mini_buffer_, bytes);
    mini_buffer_ = 0;
    written_ = 0;
    return n;
  }
  static void store_le(uint64_t v, uint8_t* out) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  static void append_word(uint64_t v, std::vector<uint8_t>& out) {
    uint8_t bytes[8];
    store_le(v, bytes);
    out.insert(out.end(), bytes, bytes + 8);
  }

  uint64_t mini_buffer_ = 0;
  uint32_t written_ = 0;  // 0..63
};

class BitUnpacker {
 public:
  // Width 0 to 56 or 64; anything else is the assertion
  // "assertion failed: num_bits <= 7 * 8 || num_bits == 64".
  explicit BitUnpacker(uint8_t num_bits);

  uint32_t bit_width() const { return num_bits_; }
  uint64_t mask() const { return mask_; }

  // The value at idx of a stream of this width; idx must lie inside the stream.
  uint64_t get(uint32_t idx, std::span<const uint8_t> data) const {
    const uint64_t addr_in_bits = uint64_t{idx} * num_bits_;
    const uint64_t addr = addr_in_bits >> 3;
    const uint32_t bit_shift = static_cast<uint32_t>(addr_in_bits & 7);
    if (addr + 8 <= data.size()) [[likely]] {
      uint64_t word;
      std::memcpy(&word, data.data() + addr, 8);
      if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
      return (word >> bit_shift) & mask_;
    }
    return get_slow_path(addr, bit_shift, data);
  }

  uint64_t get(uint32_t idx, const kestrow_common::OwnedBytes& data) const {
    return get(idx, data.as_slice());
  }

  // Replaces out with every index in [start, end) whose value lies in [low, high], in increasing
  // order. For widths up to 32 the stream must hold ceil(end·width/8) bytes ("Requested index is
  // out of bounds.").
  void get_ids_for_value_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                               std::span<const uint8_t> data, std::vector<uint32_t>& out) const;
  void get_ids_for_value_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                               const kestrow_common::OwnedBytes& data,
                               std::vector<uint32_t>& out) const {
    get_ids_for_value_range(low, high, start, end, data.as_slice(), out);
  }

  // Decodes the values at [start, start + out.size()) of a stream of width <= 32 into out, 32 at a
  // time after a ramp to a byte-aligned index.
  void get_batch_u32s(uint32_t start, std::span<const uint8_t> data, std::span<uint32_t> out) const;

 private:
  uint64_t get_slow_path(uint64_t addr, uint32_t bit_shift, std::span<const uint8_t> data) const;

  uint32_t num_bits_;
  uint64_t mask_;
};

}  // namespace kestrow_bitpacker
