// The blockwise linear codec (code 2): the stats; one bit stream in which every block of 512
// normalised values x = (v - min_value) / gcd stores its residuals x_i - line_k(i) at its own
// width w_k (a full block takes 64 * w_k bytes, so every block starts on a byte); the metadata
// (slope VInt, intercept VInt, width byte per block); the metadata length as u32.
#pragma once

#include <memory>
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

inline constexpr uint32_t BLOCKWISE_BLOCK_LEN = 512;

struct Block {
  Line line;
  kestrow_bitpacker::BitUnpacker bit_unpacker;
  uint64_t data_start_offset = 0;
};

// The value-range search appends to its output (the generic form).
class BlockwiseLinearReader final : public ColumnValuesImpl<BlockwiseLinearReader, uint64_t> {
 public:
  // The payload after the code byte. Stats and block record errors, InvalidData for a metadata
  // length beyond the payload, an unreadable width, or data shorter than the blocks need.
  static IoResult<BlockwiseLinearReader> load(kestrow_common::OwnedBytes data);

  // A row beyond the last block is an assertion failure.
  uint64_t get_val(uint32_t idx) const override {
    const uint32_t k = idx / BLOCKWISE_BLOCK_LEN;
    const uint32_t j = idx % BLOCKWISE_BLOCK_LEN;
    KESTROW_ASSERT(k < blocks_->size(), "index out of bounds");
    const Block& block = (*blocks_)[k];
    const uint64_t x = block.line.eval(j) +
                       block.bit_unpacker.get(j, data_.as_slice().subspan(block.data_start_offset));
    return stats_.min_value + stats_.gcd * x;
  }
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }

  const ColumnStats& stats() const { return stats_; }
  const std::vector<Block>& blocks() const { return *blocks_; }

 private:
  BlockwiseLinearReader(std::shared_ptr<const std::vector<Block>> blocks,
                        kestrow_common::OwnedBytes data, ColumnStats stats)
      : blocks_(std::move(blocks)), data_(std::move(data)), stats_(stats) {}

  std::shared_ptr<const std::vector<Block>> blocks_;
  kestrow_common::OwnedBytes data_;
  ColumnStats stats_;
};

class BlockwiseLinearEstimator {
 public:
  BlockwiseLinearEstimator() { block_.reserve(BLOCKWISE_BLOCK_LEN); }

  void collect(uint64_t value) {
    block_.push_back(value);
    if (block_.size() == BLOCKWISE_BLOCK_LEN) flush_block_estimate();
  }
  void finalize() { flush_block_estimate(); }
  // Always applicable.
  std::optional<uint64_t> estimate(const ColumnStats& stats) const;
  IoResult<void> serialize(const ColumnStats& stats, ValueIter<uint64_t>& values,
                           kestrow_common::Write& out) const;

 private:
  void flush_block_estimate();

  std::vector<uint64_t> block_;
  uint64_t values_num_bytes_ = 0;
  uint64_t meta_num_bytes_ = 0;
};

using BlockwiseLinearCodec = ColumnCodec<BlockwiseLinearReader, BlockwiseLinearEstimator>;

}  // namespace u64_based
}  // namespace column_values
}  // namespace kestrow_columnar
