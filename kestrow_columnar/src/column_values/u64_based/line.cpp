/*
 * Fits a line to a run of u64 values and converts it to and from two VInts, slope first. The slope
 * is the rise per row scaled by 2^32, and all arithmetic wraps modulo 2^64, so a falling line has
 * a very large slope. train sets the slope from the first and last values alone, then goes through
 * all values to choose the intercept.
 */
#include "kestrow_columnar/column_values/u64_based/line.h"

#include "column_values/u64_based/errors.h"
#include "column_values/u64_based/packed_writer.h"
#include "kestrow_common/byte_io.h"
#include "kestrow_common/vint.h"

namespace kestrow_columnar::column_values::u64_based {

using kestrow_common::VInt;

Line Line::train(std::span<const uint64_t> values) {
  // A single value would make n_minus_one 0 and the slope a division by zero.
  if (values.size() <= 1) return Line{};
  const uint64_t y_first = values.front();
  const uint64_t y_last = values.back();
  const uint64_t n_minus_one = values.size() - 1;
  const uint64_t d = y_last - y_first;
  uint64_t slope;
  if (d >= (uint64_t{1} << 63) + 1) {
    // A decrease: the complement of the magnitude's slope.
    const uint64_t a = y_first - y_last;
    // From 10 down to 4 over four values, a is 6 and the slope the complement of 2 * 2^32, just
    // under -2 per row. A fall of 2^32 or more would lose bits in the shift, so the line stays
    // flat.
    slope = a >= (uint64_t{1} << 32) ? 0 : ~((a << 32) / n_minus_one);
  } else {
    slope = d >= (uint64_t{1} << 32) ? 0 : (d << 32) / n_minus_one;
  }
  Line line{slope, 0};
  // The residual with the smallest distance above y_first - (2^32 - 1) becomes the intercept.
  const uint64_t shift = y_first - 4294967295ull;
  uint64_t intercept = values[0] - line.eval(0);
  // Distances from shift keep the order when residuals straddle zero. With y_first 5, a residual
  // of 5 is at 2^32 - 1 and a wrapped -2 at 2^32 - 8, so -2 wins although it is the larger
  // unsigned number.
  uint64_t best = intercept - shift;
  for (size_t i = 1; i < values.size(); ++i) {
    const uint64_t r = values[i] - line.eval(static_cast<uint32_t>(i));
    if (r - shift < best) {
      best = r - shift;
      intercept = r;
    }
  }
  line.intercept = intercept;
  return line;
}

uint64_t Line::num_bytes() const { return vint_len(slope) + vint_len(intercept); }

void Line::serialize(std::vector<uint8_t>& out) const {
  VInt::serialize_into_vec(slope, out);
  VInt::serialize_into_vec(intercept, out);
}

kestrow_common::IoResult<Line> Line::deserialize(std::span<const uint8_t>& data) {
  auto slope = VInt::deserialize(data);
  if (!slope) return std::unexpected(slope.error());
  auto intercept = VInt::deserialize(data);
  if (!intercept) return std::unexpected(intercept.error());
  return Line{slope->value, intercept->value};
}

kestrow_common::IoResult<LineAndWidth> read_line_and_width(std::span<const uint8_t>& data) {
  auto line = Line::deserialize(data);
  if (!line) return std::unexpected(std::move(line.error()));
  if (data.empty()) return std::unexpected(kestrow_common::unexpected_eof_error());
  const uint8_t num_bits = data[0];
  data = data.subspan(1);
  if (!readable_width(num_bits)) return std::unexpected(unreadable_width_error(num_bits));
  return LineAndWidth{*line, num_bits};
}

}  // namespace kestrow_columnar::column_values::u64_based
