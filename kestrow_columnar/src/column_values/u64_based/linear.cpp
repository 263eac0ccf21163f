/*
 * Stores a whole column as one line and the residuals from it, all at one bit width and without
 * dividing by the gcd. The estimator trains the line on the first LINE_ESTIMATION_BLOCK_LEN
 * values, then tracks the lowest and highest deviation of every row. finalize moves the line down
 * or up to the lowest deviation, so it must run after the last collect and before serialize.
 */
#include "kestrow_columnar/column_values/u64_based/linear.h"

#include "column_values/u64_based/errors.h"
#include "column_values/u64_based/packed_writer.h"

namespace kestrow_columnar::column_values::u64_based {

using kestrow_bitpacker::compute_num_bits;

namespace {
// Added to wrapping deviations so that negative ones sort below positive ones: -3 becomes 2^63 - 4
// and +3 becomes 2^63 + 2.
constexpr uint64_t MID_POINT = (uint64_t{1} << 63) - 1;
}

IoResult<LinearReader> LinearReader::load(kestrow_common::OwnedBytes data) {
  std::span<const uint8_t> rest = data.as_slice();
  auto stats = ColumnStats::deserialize(rest);
  if (!stats) return std::unexpected(std::move(stats.error()));
  auto record = read_line_and_width(rest);
  if (!record) return std::unexpected(std::move(record.error()));
  if (packed_len(stats->num_rows, record->num_bits) > rest.size()) {
    return std::unexpected(short_data_error());
  }
  const uint64_t offset = data.len() - rest.size();
  return LinearReader(data.slice(offset, data.len()), *stats, record->line, record->num_bits);
}

void LinearCodecEstimator::collect(uint64_t value) {
  if (line_) {
    collect_after_line_estimation(value);
    return;
  }
  block_.push_back(value);
  if (block_.size() == LINE_ESTIMATION_BLOCK_LEN) {
    line_ = Line::train(block_);
    // The buffered rows are replayed in order, so that row_id_ and the deviation bounds cover them
    // too. The swap then releases the buffer's memory, which clear would keep.
    for (uint64_t v : block_) collect_after_line_estimation(v);
    std::vector<uint64_t>().swap(block_);
  }
}

void LinearCodecEstimator::collect_after_line_estimation(uint64_t value) {
  const uint64_t deviation = value - line_->eval(row_id_) + MID_POINT;
  min_deviation_ = std::min(min_deviation_, deviation);
  max_deviation_ = std::max(max_deviation_, deviation);
  ++row_id_;
}

void LinearCodecEstimator::finalize() {
  // If the lowest deviation is MID_POINT - 3, the intercept drops by 3 and that row's residual
  // becomes 0. A second call would apply the shift again.
  if (line_) line_->intercept += min_deviation_ - MID_POINT;
}

std::optional<uint64_t> LinearCodecEstimator::estimate(const ColumnStats& stats) const {
  // A column too short to train a line gets no estimate and so is not offered this codec;
  // serialize relies on that when it dereferences line_.
  if (!line_) return std::nullopt;
  const uint8_t num_bits = compute_num_bits(max_deviation_ - min_deviation_);
  return stats.num_bytes() + line_->num_bytes() + 1 + packed_len(stats.num_rows, num_bits);
}

IoResult<void> LinearCodecEstimator::serialize(const ColumnStats& stats,
                                               ValueIter<uint64_t>& values,
                                               kestrow_common::Write& out) const {
  const uint8_t num_bits = compute_num_bits(max_deviation_ - min_deviation_);
  std::vector<uint8_t> header;
  write_line_and_width({*line_, num_bits}, header);
  PackedWriter packer(out);
  packer.write_stats(stats);
  if (auto r = packer.write_bytes(header); !r) return r;
  uint32_t i = 0;
  while (auto v = values.next()) {
    if (auto r = packer.write(*v - line_->eval(i++), num_bits); !r) return r;
  }
  packer.close();
  return packer.flush();
}

}  // namespace kestrow_columnar::column_values::u64_based
