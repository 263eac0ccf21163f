// ColumnStats: what every u64 codec payload starts with, and StatsCollector, which computes it in
// one pass.
//
// Byte form, four engine VInts: min_value, gcd (at least 1), amplitude = (max - min) / gcd,
// num_rows; the reader restores max = min + gcd * amplitude (wrapping). Every value of the column
// is min_value plus a multiple of gcd.
#pragma once

#include <libdivide.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrow_common/io_error.h"

namespace kestrow_columnar {
namespace column_values {
namespace u64_based {

using kestrow_common::IoResult;

struct ColumnStats {
  uint64_t gcd = 1;
  uint64_t min_value = 0;
  uint64_t max_value = 0;
  uint32_t num_rows = 0;

  uint64_t amplitude() const { return (max_value - min_value) / gcd; }
  // The length of the byte form.
  uint64_t num_bytes() const;
  void serialize(std::vector<uint8_t>& out) const;
  // Errors (InvalidData): "Reach end of buffer while reading VInt", "GCD of 0 is forbidden", and a
  // row count above 2^32 - 1.
  static IoResult<ColumnStats> deserialize(std::span<const uint8_t>& data);

  friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

class StatsCollector {
 public:
  void collect(uint64_t value) {
    if (value < min_) min_ = value;
    if (value > max_) max_ = value;
    ++num_rows_;
    if (!first_value_) {
      first_value_ = value;
      return;
    }
    const uint64_t diff = value > *first_value_ ? value - *first_value_ : *first_value_ - value;
    if (diff == 0) return;
    if (!gcd_) {
      set_gcd(diff);
    } else if (*gcd_ != 1 && diff - (diff / divider_) * *gcd_ != 0) {
      set_gcd(euclid(*gcd_, diff));
    }
  }

  ColumnStats stats() const;

 private:
  static uint64_t euclid(uint64_t a, uint64_t b) {
    while (b != 0) {
      const uint64_t t = a % b;
      a = b;
      b = t;
    }
    return a;
  }
  void set_gcd(uint64_t gcd) {
    gcd_ = gcd;
    divider_ = libdivide::divider<uint64_t>(gcd);
  }

  uint64_t min_ = UINT64_MAX;
  uint64_t max_ = 0;
  uint64_t num_rows_ = 0;
  std::optional<uint64_t> first_value_;
  std::optional<uint64_t> gcd_;
  libdivide::divider<uint64_t> divider_;
};

}  // namespace u64_based
}  // namespace column_values
}  // namespace kestrow_columnar
