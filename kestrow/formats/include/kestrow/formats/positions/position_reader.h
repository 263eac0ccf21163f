// PositionReader: reads the position deltas of one term by value offset (the number of values of
// the term before the wanted one), fastest for increasing offsets.
//
// Opening checks the header, the bit widths, that the blocks lie inside the bytes and that the
// remaining VInts end with the range, so reads never fall outside it. Moving forward skips whole
// blocks by their widths without decoding them; an earlier offset starts again from the front.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "kestrow_common/io_error.h"
#include "kestrow_common/owned_bytes.h"

namespace kestrow::formats::positions {

class PositionReader {
 public:
  // "Reach end of buffer while reading VInt" without a block count; other damage is InvalidData.
  static kestrow_common::IoResult<PositionReader> open(kestrow_common::OwnedBytes positions);

  // Fills output with the values at [offset, offset + output.size()). False when the term holds
  // fewer values (only damaged postings ask for them): the missing slots are then 0.
  bool read(uint64_t offset, std::span<uint32_t> output);
  // The same values as running sums starting from `start`: output[i] = start + the values at
  // [offset, offset + i]. Positions are stored as deltas; this reads them as positions.
  bool read_summed(uint64_t offset, uint32_t start, std::span<uint32_t> output);

  // Number of values the term holds.
  uint64_t num_values() const { return uint64_t{128} * num_blocks_ + tail_len_; }

 private:
  PositionReader() = default;
  // Makes block `block` (absolute index) the loaded one.
  void load_block(uint64_t block);
  // Hands put(i, value) the values at [offset, offset + count), in order, loading their blocks;
  // false, with the missing values handed as 0, when the term holds fewer.
  template <typename Put>
  bool read_each(uint64_t offset, size_t count, Put&& put);

  kestrow_common::OwnedBytes bit_widths_;
  kestrow_common::OwnedBytes data_;
  uint64_t num_blocks_ = 0;
  uint32_t tail_len_ = 0;
  // The block whose data starts at anchor_byte_; widths before it are summed already.
  uint64_t anchor_block_ = 0;
  uint64_t anchor_byte_ = 0;
  uint64_t loaded_block_ = UINT64_MAX;
  alignas(16) std::array<uint32_t, 128> buffer_{};
};

}  // namespace kestrow::formats::positions
