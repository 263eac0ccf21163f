// VInt: the engine's variable-length unsigned integer.
//
// 7-bit groups, least significant first; every byte but the last has its high bit clear and the
// last has it set (0 -> 80, 5 -> 85, 128 -> 00 81, 300 -> 2C 82). This is not LEB128. At most 10
// bytes for 64 bits, 19 for VIntU128.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrow_common/byte_io.h"
#include "kestrow_common/io_error.h"

namespace kestrow_common {

__extension__ typedef unsigned __int128 u128;

namespace vint {

inline constexpr uint8_t STOP_BIT = 0x80;

struct VInt {
  uint64_t value = 0;
  uint64_t val() const { return value; }
  friend bool operator==(VInt, VInt) = default;

  // Writes the form into the buffer; returns the number of bytes used (1 to 10).
  static size_t serialize_into(uint64_t value, uint8_t (&buffer)[10]) {
    size_t n = 0;
    while (value >= 128) {
      buffer[n++] = static_cast<uint8_t>(value & 0x7F);
      value >>= 7;
    }
    buffer[n++] = static_cast<uint8_t>(value | STOP_BIT);
    return n;
  }
  static void serialize_into_vec(uint64_t value, std::vector<uint8_t>& out) {
    uint8_t buf[10];
    size_t n = serialize_into(value, buf);
    out.insert(out.end(), buf, buf + n);
  }

  template <typename W>
  IoResult<void> serialize(W& w) const {
    uint8_t buf[10];
    size_t n = serialize_into(value, buf);
    return write_bytes(w, std::span<const uint8_t>(buf, n));
  }

  // Fails with InvalidData "Reach end of buffer while reading VInt" when the data ends before the
  // last byte; the source is then consumed to its end.
  template <typename R>
  static IoResult<VInt> deserialize(R& r) {
    uint64_t result = 0;
    unsigned shift = 0;
    if constexpr (std::is_same_v<R, std::span<const uint8_t>> || ContiguousSource<R>) {
      std::span<const uint8_t> data = remaining(r);
      for (size_t i = 0; i < data.size(); ++i) {
        uint8_t b = data[i];
        if (shift < 64) result |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (b & STOP_BIT) {
          advance_source(r, i + 1);
          return VInt{result};
        }
        shift += 7;
      }
      advance_source(r, data.size());
    } else {
      uint8_t b = 0;
      while (read_some(r, std::span<uint8_t>(&b, 1)) == 1) {
        if (shift < 64) result |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (b & STOP_BIT) return VInt{result};
        shift += 7;
      }
    }
    return std::unexpected(
        IoError::make(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"));
  }

 private:
  template <typename R>
  static void advance_source(R& r, size_t n) {
    if constexpr (std::is_same_v<R, std::span<const uint8_t>>) {
      r = r.subspan(n);
    } else {
      r.advance(n);
    }
  }
};

// Appends the VInt form of a value.
inline void serialize_vint_u64(uint64_t value, std::vector<uint8_t>& out) {
  VInt::serialize_into_vec(value, out);
}

// Decodes one 32-bit VInt from the front of `data` and advances past it. Looks at most five bytes
// ahead; without an end byte among them the data is corrupt and `false` is returned, `data`
// untouched.
inline bool try_read_u32_vint(std::span<const uint8_t>& data, uint32_t& out) {
  size_t limit = data.size() < 5 ? data.size() : 5;
  uint32_t result = 0;
  for (size_t i = 0; i < limit; ++i) {
    uint8_t b = data[i];
    result |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if (b & STOP_BIT) {
      out = result;
      data = data.subspan(i + 1);
      return true;
    }
  }
  return false;
}

inline constexpr const char* kInvalidVInt32 = "Corrupted data. Invalid VInt 32";

// As try_read_u32_vint; corrupt data is the InvalidData error "Corrupted data. Invalid VInt 32".
inline IoResult<uint32_t> read_u32_vint(std::span<const uint8_t>& data) {
  uint32_t v = 0;
  if (try_read_u32_vint(data, v)) [[likely]]
    return v;
  return std::unexpected(IoError::make(IoErrorKind::InvalidData, kInvalidVInt32));
}

// The VInt form for unsigned 128-bit numbers.
struct VIntU128 {
  u128 value = 0;
  friend bool operator==(VIntU128, VIntU128) = default;

  template <typename W>
  IoResult<void> serialize(W& w) const {
    uint8_t buf[19];
    size_t n = 0;
    u128 v = value;
    while (v >= 128) {
      buf[n++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    }
    buf[n++] = static_cast<uint8_t>(v | STOP_BIT);
    return write_bytes(w, std::span<const uint8_t>(buf, n));
  }

  template <typename R>
  static IoResult<VIntU128> deserialize(R& r) {
    u128 result = 0;
    unsigned shift = 0;
    uint8_t b = 0;
    while (read_some(r, std::span<uint8_t>(&b, 1)) == 1) {
      if (shift < 128) result |= static_cast<u128>(b & 0x7F) << shift;
      if (b & STOP_BIT) return VIntU128{result};
      shift += 7;
    }
    return std::unexpected(
        IoError::make(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"));
  }
};

// Appends the VIntU128 form of a value.
inline void serialize_vint_u128(u128 value, std::vector<uint8_t>& out) {
  (void)VIntU128{value}.serialize(out);
}

}  // namespace vint

using vint::read_u32_vint;
using vint::serialize_vint_u128;
using vint::try_read_u32_vint;
using vint::VInt;
using vint::VIntU128;

}  // namespace kestrow_common
