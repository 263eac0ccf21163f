// The bitpacked codec (code 0): the stats, then (v - min_value) / gcd of every value packed at
// the width of the amplitude.
#pragma once

#include <optional>
#include <vector>

#include "kestrow_bitpacker/bitpacker.h"
#include "kestrow_columnar/column_values/column_values.h"
#include "kestrow_columnar/column_values/u64_based/codec_type.h"
#include "kestrow_columnar/column_values/u64_based/stats.h"
#include "kestrow_common/owned_bytes.h"
#include "kestrow_common/writer.h"

namespace kestrow_columnar {
namespace column_values {
namespace u64_based {

class BitpackedReader final : public ColumnValuesImpl<BitpackedReader, uint64_t> {
 public:
  // The payload after the code byte. Stats errors, or InvalidData when the packed data is shorter
  // than the rows need.
  static IoResult<BitpackedReader> load(kestrow_common::OwnedBytes data);

  uint64_t get_val(uint32_t idx) const override {
    return stats_.min_value + stats_.gcd * unpacker_.get(idx, data_.as_slice());
  }
  // Replaces out: searched in packed space, 32 values at a time for widths up to 32.
  void get_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows,
                                   std::vector<uint32_t>& out) const override;
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }

  const ColumnStats& stats() const { return stats_; }

 private:
  BitpackedReader(kestrow_common::OwnedBytes data, ColumnStats stats, uint8_t num_bits)
      : data_(std::move(data)), stats_(stats), unpacker_(num_bits) {}

  kestrow_common::OwnedBytes data_;
  ColumnStats stats_;
  kestrow_bitpacker::BitUnpacker unpacker_;
};

class BitpackedCodecEstimator {
 public:
  void collect(uint64_t) {}
  void finalize() {}
  // stats bytes + ceil(num_rows * width of the amplitude / 8); always applicable.
  std::optional<uint64_t> estimate(const ColumnStats& stats) const;
  IoResult<void> serialize(const ColumnStats& stats, ValueIter<uint64_t>& values,
                           kestrow_common::Write& out) const;
};

using BitpackedCodec = ColumnCodec<BitpackedReader, BitpackedCodecEstimator>;

}  // namespace u64_based
}  // namespace column_values
}  // namespace kestrow_columnar
