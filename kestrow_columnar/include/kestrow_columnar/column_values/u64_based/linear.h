// The linear codec (code 1, for 512 values or more): the stats, the line (slope and intercept as
// VInts), one width byte w, then the residuals v - line(i) of the raw values at width w. min_value
// and gcd are stored but not applied.
#pragma once

#include <optional>
#include <vector>

#include "kestrow_bitpacker/bitpacker.h"
#include "kestrow_columnar/column_values/column_values.h"
#include "kestrow_columnar/column_values/u64_based/codec_type.h"
#include "kestrow_columnar/column_values/u64_based/line.h"
#include "kestrow_columnar/column_values/u64_based/stats.h"
#include "kestrow_common/owned_bytes.h"
#include "kestrow_common/writer.h"

namespace kestrow_columnar {
namespace column_values {
namespace u64_based {

// Values the linear estimator trains its line on.
inline constexpr size_t LINE_ESTIMATION_BLOCK_LEN = 512;

// The value-range search appends to its output (the generic form).
class LinearReader final : public ColumnValuesImpl<LinearReader, uint64_t> {
 public:
  // The payload after the code byte. Stats and line errors, "failed to fill whole buffer"
  // (UnexpectedEof) without a width byte, InvalidData for an unreadable width or packed data
  // shorter than the rows need.
  static IoResult<LinearReader> load(kestrow_common::OwnedBytes data);

  uint64_t get_val(uint32_t idx) const override {
    return line_.eval(idx) + unpacker_.get(idx, data_.as_slice());
  }
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }

  const ColumnStats& stats() const { return stats_; }
  const Line& line() const { return line_; }
  uint32_t num_bits() const { return unpacker_.bit_width(); }

 private:
  LinearReader(kestrow_common::OwnedBytes data, ColumnStats stats, Line line, uint8_t num_bits)
      : data_(std::move(data)), stats_(stats), line_(line), unpacker_(num_bits) {}

  kestrow_common::OwnedBytes data_;
  ColumnStats stats_;
  Line line_;
  kestrow_bitpacker::BitUnpacker unpacker_;
};

class LinearCodecEstimator {
 public:
  LinearCodecEstimator() { block_.reserve(LINE_ESTIMATION_BLOCK_LEN); }

  void collect(uint64_t value);
  void finalize();
  // Nothing below 512 values.
  std::optional<uint64_t> estimate(const ColumnStats& stats) const;
  IoResult<void> serialize(const ColumnStats& stats, ValueIter<uint64_t>& values,
                           kestrow_common::Write& out) const;

  // The trained line (after finalize, with the intercept moved to the smallest residual).
  const std::optional<Line>& line() const { return line_; }

 private:
  void collect_after_line_estimation(uint64_t value);

  std::vector<uint64_t> block_;
  std::optional<Line> line_;
  uint32_t row_id_ = 0;
  uint64_t min_deviation_ = UINT64_MAX;
  uint64_t max_deviation_ = 0;
};

using LinearCodec = ColumnCodec<LinearReader, LinearCodecEstimator>;

}  // namespace u64_based
}  // namespace column_values
}  // namespace kestrow_columnar
