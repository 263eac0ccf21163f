/*
 * Cuts a column into blocks of BLOCKWISE_BLOCK_LEN rows and stores for each block a trained line
 * and the bit-packed residuals from it. A payload holds the stats, the residuals of all blocks,
 * one line-and-width record per block, and a 4-byte length of those records. The records come
 * after the residuals because serialize learns each line only while it streams the values, so load
 * finds them from the end. On the estimating side, flush_block_estimate adds up the byte totals
 * that estimate reads, so the last block must be flushed first.
 */
#include "kestrow_columnar/column_values/u64_based/blockwise_linear.h"

#include <cmath>
#include <cstring>

#include "column_values/u64_based/errors.h"
#include "column_values/u64_based/packed_writer.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/byte_io.h"

namespace kestrow_columnar::column_values::u64_based {

using kestrow_bitpacker::compute_num_bits;

namespace {

// Rounds up, so a partly filled block counts and 0 rows give 0 blocks. Widening to 64 bits keeps
// the addition from wrapping near 2^32 rows.
uint64_t num_blocks(uint32_t num_rows) {
  return (uint64_t{num_rows} + BLOCKWISE_BLOCK_LEN - 1) / BLOCKWISE_BLOCK_LEN;
}

// The largest residual v_i - line(i) (wrapping, unsigned) of a block.
uint64_t max_residual(std::span<const uint64_t> values, const Line& line) {
  uint64_t m = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    // A value below the line would wrap to a huge residual and a very wide packing; Line::train
    // avoids this by taking the lowest residual as intercept.
    m = std::max(m, values[i] - line.eval(static_cast<uint32_t>(i)));
  }
  return m;
}

}  // namespace

IoResult<BlockwiseLinearReader> BlockwiseLinearReader::load(kestrow_common::OwnedBytes data) {
  std::span<const uint8_t> rest = data.as_slice();
  auto stats = ColumnStats::deserialize(rest);
  if (!stats) return std::unexpected(std::move(stats.error()));
  const uint64_t data_start = data.len() - rest.size();
  // The length field is present even in a column of no rows, where serialize writes a length of 0.
  if (rest.size() < 4) return std::unexpected(kestrow_common::unexpected_eof_error());
  uint32_t meta_len = 0;
  // Copied rather than cast, since the field can start at any alignment.
  std::memcpy(&meta_len, rest.data() + rest.size() - 4, 4);
  if (meta_len > rest.size() - 4) {
    return std::unexpected(invalid_data("block metadata length beyond the column"));
  }
  // With 1000 bytes after the stats and a meta_len of 30, the residuals take bytes 0 to 965, the
  // records 966 to 995 and the length the last 4. The check above keeps this from going below
  // zero.
  const uint64_t data_len = rest.size() - 4 - meta_len;
  std::span<const uint8_t> meta = rest.subspan(static_cast<size_t>(data_len), meta_len);

  const uint64_t n = num_blocks(stats->num_rows);
  auto blocks = std::make_shared<std::vector<Block>>();
  // Every record takes at least three bytes: reserve no more than the metadata can hold.
  blocks->reserve(static_cast<size_t>(std::min<uint64_t>(n, meta.size() / 3)));
  uint64_t offset = 0;
  for (uint64_t k = 0; k < n; ++k) {
    // Each read moves meta past one record, so the records must stand in block order.
    auto record = read_line_and_width(meta);
    if (!record) return std::unexpected(std::move(record.error()));
    const uint8_t num_bits = record->num_bits;
    const uint64_t rows =
        k + 1 < n ? BLOCKWISE_BLOCK_LEN : stats->num_rows - k * BLOCKWISE_BLOCK_LEN;
    if (offset + packed_len(rows, num_bits) > data_len) return std::unexpected(short_data_error());
    blocks->push_back(Block{record->line, kestrow_bitpacker::BitUnpacker(num_bits), offset});
    // A full block of any width ends on a whole byte because the block length is a multiple of 8,
    // so offsets follow from the widths alone and are not stored. For a short last block this goes
    // too far, but offset is not read again.
    offset += uint64_t{num_bits} * (BLOCKWISE_BLOCK_LEN / 8);
  }
  // The slice ends before the records, leaving the reader the residuals only.
  return BlockwiseLinearReader(std::move(blocks), data.slice(data_start, data_start + data_len),
                               *stats);
}

// Prices the collected block as serialize would lay it out, with one extra byte for the width,
// then empties it. A call with nothing collected adds nothing.
void BlockwiseLinearEstimator::flush_block_estimate() {
  if (block_.empty()) return;
  const Line line = Line::train(block_);
  const uint8_t num_bits = compute_num_bits(max_residual(block_, line));
  values_num_bytes_ += packed_len(block_.size(), num_bits);
  meta_num_bytes_ += line.num_bytes() + 1;
  block_.clear();
}

std::optional<uint64_t> BlockwiseLinearEstimator::estimate(const ColumnStats& stats) const {
  // The final 4 is the length field at the end of the payload.
  uint64_t estimate = stats.num_bytes() + meta_num_bytes_ + values_num_bytes_ + 4;
  if (stats.gcd >= 2) {
    // Credit for the gcd, which the estimate above does not apply: in f32 as the format's
    // original writer computes it.
    const float bits_saved = std::floor(std::log2(static_cast<float>(stats.gcd)));
    // A gcd of 10 saves floor(3.32) = 3 bits per row, which for 1000 rows is 375 bytes.
    const float saved = bits_saved * static_cast<float>(stats.num_rows) * 0.125f;
    const auto saved_bytes = static_cast<uint64_t>(saved);
    // Stops at 0, as the unsigned subtraction would otherwise wrap and make this codec look the
    // most expensive.
    estimate = estimate > saved_bytes ? estimate - saved_bytes : 0;
  }
  return estimate;
}

IoResult<void> BlockwiseLinearEstimator::serialize(const ColumnStats& stats,
                                                   ValueIter<uint64_t>& values,
                                                   kestrow_common::Write& out) const {
  PackedWriter packer(out);
  packer.write_stats(stats);
  const libdivide::divider<uint64_t> divider(stats.gcd);
  const uint64_t n = num_blocks(stats.num_rows);
  std::vector<uint64_t> buffer;
  buffer.reserve(BLOCKWISE_BLOCK_LEN);
  std::vector<uint8_t> meta;
  for (uint64_t k = 0; k < n; ++k) {
    buffer.clear();
    while (buffer.size() < BLOCKWISE_BLOCK_LEN) {
      const auto v = values.next();
      if (!v) break;
      // min_value and gcd are taken out before training, so the stored line describes the reduced
      // values.
      buffer.push_back((*v - stats.min_value) / divider);
    }
    // The block count comes from stats, so values must yield as many rows as stats counted.
    KESTROW_ASSERT(!buffer.empty(), "assertion failed: !buffer.is_empty()");
    const Line line = Line::train(buffer);
    uint64_t widest = 0;
    for (size_t i = 0; i < buffer.size(); ++i) {
      // Residuals replace the values in place, which is possible only once the line is trained.
      // Packing waits for a second loop because the width depends on the whole block.
      buffer[i] -= line.eval(static_cast<uint32_t>(i));
      widest = std::max(widest, buffer[i]);
    }
    const uint8_t num_bits = compute_num_bits(widest);
    for (uint64_t residual : buffer) {
      if (auto r = packer.write(residual, num_bits); !r) return r;
    }
    write_line_and_width({line, num_bits}, meta);
  }
  // The pending bits must reach the buffer before the records are appended to it, or they would
  // land behind them.
  packer.close();
  const auto meta_len = static_cast<uint32_t>(meta.size());
  uint8_t len_bytes[4];
  std::memcpy(len_bytes, &meta_len, 4);
  meta.insert(meta.end(), len_bytes, len_bytes + 4);
  if (auto r = packer.write_bytes(meta); !r) return r;
  return packer.flush();
}

}  // namespace kestrow_columnar::column_values::u64_based
