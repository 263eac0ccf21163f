// Line: the fixed-point line that the linear codecs fit through their values.
//
// slope is a 32.32 fixed-point number read as two's complement; line(x) = intercept +
// ((x * slope) as a signed 64-bit product) >> 32 (arithmetic), all wrapping. Byte form: slope and
// intercept as engine VInts. train picks the slope from the two ends of the values and the
// intercept so that every residual value - line(i) of a well-fitting column is a small
// non-negative number.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrow_columnar/column_values/vec_column.h"
#include "kestrow_common/io_error.h"

namespace kestrow_columnar {
namespace column_values {
namespace u64_based {

struct Line {
  uint64_t slope = 0;
  uint64_t intercept = 0;

  uint64_t eval(uint32_t x) const {
    const auto product = static_cast<int64_t>(uint64_t{x} * slope);
    return intercept + static_cast<uint64_t>(product >> 32);
  }

  static Line train(std::span<const uint64_t> values);
  static Line train(const VecColumn<uint64_t>& column) { return train(column.values()); }

  uint64_t num_bytes() const;
  void serialize(std::vector<uint8_t>& out) const;
  // "Reach end of buffer while reading VInt" (InvalidData) when the data ends inside a VInt.
  static kestrow_common::IoResult<Line> deserialize(std::span<const uint8_t>& data);

  friend bool operator==(const Line&, const Line&) = default;
};

}  // namespace u64_based
}  // namespace column_values
}  // namespace kestrow_columnar
