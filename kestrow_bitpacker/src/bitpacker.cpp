/*
 * Reads unsigned values of one fixed width out of a bit stream in which value i starts at bit i
 * times the width. The constructor sets the width and mask that the reads share. Batch reads take
 * single values up to a byte boundary, then runs of 32 through the block codec, then single values
 * again; the range search decodes through the batch read and filters the result in place.
 */
#include "kestrow_bitpacker/bitpacker.h"

#include <algorithm>

#include "kestrow_bitpacker/block.h"
#include "kestrow_common/assert.h"

namespace kestrow_bitpacker {

BitUnpacker::BitUnpacker(uint8_t num_bits) {
  // Up to 56 bits, a value starting at bit 7 of a byte ends within 63 bits, so 8 bytes hold it;
  // 64-bit values start on byte boundaries.
  KESTROW_ASSERT(num_bits <= 7 * 8 || num_bits == 64,
                 "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  num_bits_ = num_bits;
  // Shifting a 64-bit value by 64 is undefined, so width 64 has its own case.
  mask_ = num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
}

uint64_t BitUnpacker::get_slow_path(uint64_t addr, uint32_t bit_shift,
                                    std::span<const uint8_t> data) const {
  if (num_bits_ == 0) return 0;
  // The last bytes of the stream: what is there, zero beyond. An index past the stream reads zeros
  // rather than memory outside it.
  uint8_t buf[8] = {};
  // Comparing first keeps the subtraction from wrapping when addr lies past the end.
  const size_t available = addr < data.size() ? data.size() - static_cast<size_t>(addr) : 0;
  if (available != 0) std::memcpy(buf, data.data() + addr, std::min<size_t>(available, 8));
  uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | buf[i];
  return (word >> bit_shift) & mask_;
}

void BitUnpacker::get_batch_u32s(uint32_t start, std::span<const uint8_t> data,
                                 std::span<uint32_t> out) const {
  const uint64_t end = uint64_t{start} + out.size();
  KESTROW_ASSERT((end * num_bits_ + 7) / 8 <= data.size(), "Requested index is out of bounds.");
  const auto count = static_cast<uint32_t>(out.size());
  // Any index divisible by 8 starts on a byte boundary, whatever the width. Start 3 gives a ramp
  // of 5; start 16 is aligned already and still gives 8.
  const uint32_t ramp = 8 - (start % 8);
  const uint64_t batch_start = uint64_t{start} + ramp;
  // Passing this test also means ramp + 32 <= count, so the ramp loop stays inside out.
  if (batch_start + 32 > end) {
    for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<uint32_t>(get(start + i, data));
    return;
  }
  for (uint32_t i = 0; i < ramp; ++i) out[i] = static_cast<uint32_t>(get(start + i, data));
  const uint64_t num_runs = (end - batch_start) / 32;
  size_t byte_offset = static_cast<size_t>(batch_start * num_bits_ / 8);
  const auto num_bits = static_cast<uint8_t>(num_bits_);
  uint32_t pos = ramp;
  for (uint64_t r = 0; r < num_runs; ++r) {
    byte_offset += block1x::unpack(data.subspan(byte_offset), num_bits,
                                   std::span<uint32_t, block1x::RUN_LEN>(out.data() + pos, 32));
    pos += 32;
  }
  for (; pos < count; ++pos) out[pos] = static_cast<uint32_t>(get(start + pos, data));
}

void BitUnpacker::get_ids_for_value_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                                          std::span<const uint8_t> data,
                                          std::vector<uint32_t>& out) const {
  out.clear();
  if (end <= start) return;
  if (num_bits_ > 32) {
    for (uint32_t idx = start; idx < end; ++idx) {
      const uint64_t v = get(idx, data);
      if (low <= v && v <= high) out.push_back(idx);
    }
    return;
  }
  // This must come before the cast: a low of 2^32 would be cut to 0 and match everything. For the
  // same reason high is clamped, not cut.
  if (low > 0xFFFF'FFFFull) return;
  const auto low32 = static_cast<uint32_t>(low);
  const auto high32 = static_cast<uint32_t>(std::min<uint64_t>(high, 0xFFFF'FFFFull));
  out.resize(end - start);
  get_batch_u32s(start, data, out);
  // Compaction in place: the write position never passes the read position.
  size_t kept = 0;
  uint32_t* slots = out.data();
  const size_t n = out.size();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t v = slots[i];
    // The id is written whether or not it matches, and the next one overwrites it unless kept
    // moved. The value is read first because both may share a slot.
    slots[kept] = start + static_cast<uint32_t>(i);
    kept += static_cast<size_t>(low32 <= v && v <= high32);
  }
  out.resize(kept);
}

}  // namespace kestrow_bitpacker
