/*
 * Converts column stats to and from the four VInts that start a payload: min_value, gcd, amplitude
 * and num_rows. The amplitude stands in for max_value, which deserialize rebuilds. num_bytes must
 * count the same four fields that serialize writes, since the codecs' size estimates build on it.
 */
#include "kestrow_columnar/column_values/u64_based/stats.h"

#include "column_values/u64_based/errors.h"
#include "column_values/u64_based/packed_writer.h"
#include "kestrow_common/vint.h"

namespace kestrow_columnar::column_values::u64_based {

using kestrow_common::VInt;

uint64_t ColumnStats::num_bytes() const {
  return vint_len(min_value) + vint_len(gcd) + vint_len(amplitude()) + vint_len(num_rows);
}

void ColumnStats::serialize(std::vector<uint8_t>& out) const {
  VInt::serialize_into_vec(min_value, out);
  VInt::serialize_into_vec(gcd, out);
  VInt::serialize_into_vec(amplitude(), out);
  VInt::serialize_into_vec(num_rows, out);
}

IoResult<ColumnStats> ColumnStats::deserialize(std::span<const uint8_t>& data) {
  ColumnStats stats;
  auto min_value = VInt::deserialize(data);
  if (!min_value) return std::unexpected(min_value.error());
  auto gcd = VInt::deserialize(data);
  if (!gcd) return std::unexpected(gcd.error());
  // Range lookups divide by gcd, so a zero has to be refused here.
  if (gcd->value == 0) return std::unexpected(invalid_data("GCD of 0 is forbidden"));
  auto amplitude = VInt::deserialize(data);
  if (!amplitude) return std::unexpected(amplitude.error());
  auto num_rows = VInt::deserialize(data);
  if (!num_rows) return std::unexpected(num_rows.error());
  if (num_rows->value > UINT32_MAX) {
    return std::unexpected(invalid_data("number of rows of a column above 2^32 - 1"));
  }
  stats.min_value = min_value->value;
  stats.gcd = gcd->value;
  // With min_value 100, gcd 10 and amplitude 4, max_value is 140.
  stats.max_value = stats.min_value + stats.gcd * amplitude->value;
  stats.num_rows = static_cast<uint32_t>(num_rows->value);
  return stats;
}

ColumnStats StatsCollector::stats() const {
  ColumnStats stats;
  // A gcd of 1 leaves values unchanged when divided, and keeps the divisor nonzero when none was
  // found.
  stats.gcd = gcd_.value_or(1);
  // Without rows there is no minimum or maximum to report, so both become 0 and the amplitude is 0
  // too.
  stats.min_value = num_rows_ == 0 ? 0 : min_;
  stats.max_value = num_rows_ == 0 ? 0 : max_;
  stats.num_rows = static_cast<uint32_t>(num_rows_);
  return stats;
}

}  // namespace kestrow_columnar::column_values::u64_based
