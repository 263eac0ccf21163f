// The operation log of a column while it is being written (in memory only): a sequence of
// new-row and value operations, each one header byte and a payload.
//
// Header: bits 0-5 payload length, bit 6 set for a value operation, bit 7 always clear. A new-row
// operation carries its row in the fewest little-endian bytes (0 for row 0). Value payloads:
// numerical values a type byte (0 I64, 1 U64, 2 F64) then the zigzag I64 or the U64 in the fewest
// bytes, or the 8 bytes of an F64; bools one byte; IPv6 addresses their 16 octets; dictionary ids
// (UnorderedId) the fewest bytes. A new-row operation is logged only when a row is recorded for
// the first time, so every value belongs to the row of the last new-row operation before it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "kestrow_columnar/columnar/column_type.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/ip_addr.h"

namespace kestrow_columnar {
namespace columnar {
namespace writer {

// The id of a bytes or text value in its column's dictionary, in order of first appearance.
struct UnorderedId {
  uint32_t value = 0;
  friend bool operator==(UnorderedId, UnorderedId) = default;
};

inline constexpr uint8_t OP_VALUE_BIT = 0x40;
inline constexpr uint8_t OP_INVALID_BIT = 0x80;
inline constexpr uint8_t OP_LEN_MASK = 0x3F;
// The longest payload (an IPv6 address) plus the header.
inline constexpr size_t MAX_OP_LEN = 17;

namespace detail {

// v in the fewest little-endian bytes; the number of bytes written.
inline size_t write_min_le(uint64_t v, uint8_t* out) {
  const size_t n = (64 - static_cast<size_t>(std::countl_zero(v)) + 7) / 8;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return n;
}
inline uint64_t read_min_le(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) v |= uint64_t{bytes[i]} << (8 * i);
  return v;
}

}  // namespace detail

// The payload of a value operation for each value type.
template <typename V>
struct SymbolValue;

template <>
struct SymbolValue<NumericalValue> {
  static size_t serialize(const NumericalValue& v, uint8_t* out) {
    out[0] = static_cast<uint8_t>(v.numerical_type());
    if (const auto* i = std::get_if<int64_t>(&v.value)) {
      const uint64_t zigzag = (static_cast<uint64_t>(*i) << 1) ^ static_cast<uint64_t>(*i >> 63);
      return 1 + detail::write_min_le(zigzag, out + 1);
    }
    if (const auto* u = std::get_if<uint64_t>(&v.value)) {
      return 1 + detail::write_min_le(*u, out + 1);
    }
    const uint64_t bits = std::bit_cast<uint64_t>(std::get<double>(v.value));
    std::memcpy(out + 1, &bits, 8);
    return 9;
  }
  static NumericalValue deserialize(std::span<const uint8_t> payload) {
    KESTROW_ASSERT(!payload.empty() && payload[0] <= 2, "Invalid op metadata byte");
    const uint64_t raw = detail::read_min_le(payload.subspan(1));
    switch (payload[0]) {
      case 0:
        return NumericalValue::i64(static_cast<int64_t>((raw >> 1) ^ (~(raw & 1) + 1)));
      case 1:
        return NumericalValue::u64(raw);
      default:
        return NumericalValue::f64(std::bit_cast<double>(raw));
    }
  }
};

template <>
struct SymbolValue<bool> {
  static size_t serialize(bool v, uint8_t* out) {
    out[0] = v ? 1 : 0;
    return 1;
  }
  static bool deserialize(std::span<const uint8_t> payload) {
    return !payload.empty() && payload[0] == 1;
  }
};

template <>
struct SymbolValue<kestrow_common::Ipv6Addr> {
  static size_t serialize(const kestrow_common::Ipv6Addr& v, uint8_t* out) {
    std::memcpy(out, v.octets.data(), 16);
    return 16;
  }
  static kestrow_common::Ipv6Addr deserialize(std::span<const uint8_t> payload) {
    kestrow_common::Ipv6Addr v;
    std::memcpy(v.octets.data(), payload.data(), std::min<size_t>(16, payload.size()));
    return v;
  }
};

template <>
struct SymbolValue<UnorderedId> {
  static size_t serialize(UnorderedId v, uint8_t* out) {
    return detail::write_min_le(v.value, out);
  }
  static UnorderedId deserialize(std::span<const uint8_t> payload) {
    return UnorderedId{static_cast<uint32_t>(detail::read_min_le(payload))};
  }
};

template <typename V>
struct ColumnOperation {
  bool is_new_row = false;
  uint32_t row = 0;  // of a new-row operation
  V value{};         // of a value operation

  static ColumnOperation new_row(uint32_t r) { return {true, r, V{}}; }
  static ColumnOperation value_op(V v) { return {false, 0, v}; }

  // Writes the operation; gives its length (at most MAX_OP_LEN).
  size_t serialize(uint8_t* out) const {
    const size_t len =
        is_new_row ? detail::write_min_le(row, out + 1) : SymbolValue<V>::serialize(value, out + 1);
    out[0] = static_cast<uint8_t>(len | (is_new_row ? 0 : OP_VALUE_BIT));
    return 1 + len;
  }
  void append_to(std::vector<uint8_t>& out) const {
    uint8_t buf[MAX_OP_LEN];
    const size_t n = serialize(buf);
    out.insert(out.end(), buf, buf + n);
  }

  // Reads one operation from the front of the log; nothing at its end. A header byte with bit 7
  // set, or a payload past the end, is the assertion "Invalid op metadata byte".
  static std::optional<ColumnOperation> deserialize(std::span<const uint8_t>& log) {
    if (log.empty()) return std::nullopt;
    const uint8_t header = log[0];
    const size_t len = header & OP_LEN_MASK;
    KESTROW_ASSERT((header & OP_INVALID_BIT) == 0 && 1 + len <= log.size(),
                   "Invalid op metadata byte");
    const std::span<const uint8_t> payload = log.subspan(1, len);
    log = log.subspan(1 + len);
    if ((header & OP_VALUE_BIT) == 0) {
      return new_row(static_cast<uint32_t>(detail::read_min_le(payload)));
    }
    return value_op(SymbolValue<V>::deserialize(payload));
  }
};

}  // namespace writer
}  // namespace columnar
}  // namespace kestrow_columnar
