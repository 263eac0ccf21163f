// LEB128, the variable-length integers of the sorted string tables: 7 bits per byte, least
// significant group first, the high bit set on every byte but the last (0 -> 00, 300 -> AC 02).
// This is not the engine's VInt (kestrow_common::VInt), which marks the last byte instead.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kestrow_sstable::vint {

inline constexpr size_t MAX_LEN = 10;

// Writes the form of value into the buffer; returns the number of bytes (1 to 10).
inline size_t serialize(uint64_t value, uint8_t (&buffer)[MAX_LEN]) {
  size_t n = 0;
  while (value >= 0x80) {
    buffer[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  buffer[n++] = static_cast<uint8_t>(value);
  return n;
}

inline void serialize_into_vec(uint64_t value, std::vector<uint8_t>& out) {
  uint8_t buf[MAX_LEN];
  const size_t n = serialize(value, buf);
  out.insert(out.end(), buf, buf + n);
}

// Reads one number from the front of data and moves data past it. A number ends at a byte without
// the high bit or at the end of the data (empty data reads 0); groups beyond 64 bits are dropped.
inline uint64_t deserialize_read(std::span<const uint8_t>& data) {
  uint64_t result = 0;
  unsigned shift = 0;
  size_t i = 0;
  while (i < data.size()) {
    const uint8_t b = data[i++];
    if (shift < 64) result |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
    shift += 7;
  }
  data = data.subspan(i);
  return result;
}

}  // namespace kestrow_sstable::vint
