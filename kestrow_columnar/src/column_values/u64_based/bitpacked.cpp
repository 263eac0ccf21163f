/*
 * Stores a u64 column as (value - min_value) / gcd, each at one fixed bit width, behind the
 * column's stats. The width itself is not written: load and serialize both derive it from the
 * stats' amplitude, so the two must keep computing it alike. Range queries are converted to packed
 * units before they reach the unpacker.
 */
#include "kestrow_columnar/column_values/u64_based/bitpacked.h"

#include <algorithm>

#include "column_values/u64_based/errors.h"
#include "column_values/u64_based/packed_writer.h"

namespace kestrow_columnar::column_values::u64_based {

using kestrow_bitpacker::compute_num_bits;

IoResult<BitpackedReader> BitpackedReader::load(kestrow_common::OwnedBytes data) {
  std::span<const uint8_t> rest = data.as_slice();
  auto stats = ColumnStats::deserialize(rest);
  if (!stats) return std::unexpected(std::move(stats.error()));
  const uint8_t num_bits = compute_num_bits(stats->amplitude());
  // deserialize has moved rest past the stats, so the difference in size is where the packed bits
  // start.
  const uint64_t offset = data.len() - rest.size();
  if (packed_len(stats->num_rows, num_bits) > rest.size()) {
    return std::unexpected(short_data_error());
  }
  return BitpackedReader(data.slice(offset, data.len()), *stats, num_bits);
}

void BitpackedReader::get_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows,
                                                  std::vector<uint32_t>& out) const {
  const uint64_t low = range.low;
  const uint64_t high = range.high;
  // Passing this test also means that high - min_value below cannot wrap.
  if (high < low || high < stats_.min_value || low > stats_.max_value) {
    out.clear();
    return;
  }
  const uint64_t above_min = std::max(low, stats_.min_value) - stats_.min_value;
  // The low bound rounds up and the high bound down, so that only multiples of gcd inside the
  // range match. With min_value 100, gcd 10 and range 115 to 142, above_min is 15, packed_low 2
  // and packed_high 4: the values 120, 130 and 140.
  const uint64_t packed_low = above_min / stats_.gcd + (above_min % stats_.gcd != 0 ? 1 : 0);
  const uint64_t packed_high = (high - stats_.min_value) / stats_.gcd;
  unpacker_.get_ids_for_value_range(packed_low, packed_high, rows.start,
                                    std::min(rows.end, stats_.num_rows), data_, out);
}

std::optional<uint64_t> BitpackedCodecEstimator::estimate(const ColumnStats& stats) const {
  return stats.num_bytes() + packed_len(stats.num_rows, compute_num_bits(stats.amplitude()));
}

IoResult<void> BitpackedCodecEstimator::serialize(const ColumnStats& stats,
                                                  ValueIter<uint64_t>& values,
                                                  kestrow_common::Write& out) const {
  PackedWriter packer(out);
  packer.write_stats(stats);
  const uint8_t num_bits = compute_num_bits(stats.amplitude());
  const libdivide::divider<uint64_t> divider(stats.gcd);
  while (auto v = values.next()) {
    if (auto r = packer.write((*v - stats.min_value) / divider, num_bits); !r) return r;
  }
  // close must come before flush: it moves the last partial byte into the buffer that flush sends.
  packer.close();
  return packer.flush();
}

}  // namespace kestrow_columnar::column_values::u64_based
