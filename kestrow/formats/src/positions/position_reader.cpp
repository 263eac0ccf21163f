/*
 * Reads ranges of 32-bit position deltas from one term's bytes: a VInt block count, one width byte
 * per full block, the bit-packed blocks of 128 values, then a tail of VInts. open checks this
 * layout and counts the tail, which later reads rely on. Reads decode one block at a time into a
 * shared buffer, which stays loaded for the next call.
 */
#include "kestrow/formats/positions/position_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "kestrow/formats/postings/block_decoder.h"
#include "kestrow_bitpacker/block.h"
#include "kestrow_common/vint.h"

namespace kestrow::formats::positions {

namespace {
kestrow_common::IoError corrupt(std::string message) {
  return kestrow_common::IoError::make(kestrow_common::IoErrorKind::InvalidData,
                                       std::move(message));
}
}  // namespace

kestrow_common::IoResult<PositionReader> PositionReader::open(
    kestrow_common::OwnedBytes positions) {
  std::span<const uint8_t> rest = positions.as_slice();
  auto num_blocks = kestrow_common::VInt::deserialize(rest);
  if (!num_blocks) return std::unexpected(std::move(num_blocks.error()));
  // Each block needs a width byte, so this bound keeps the slices below inside the input.
  if (num_blocks->value > rest.size()) {
    return std::unexpected(corrupt(fmt::format(
        "positions: {} bit widths announced, {} bytes follow", num_blocks->value, rest.size())));
  }
  // deserialize has advanced rest, so the difference is the length of the count itself.
  const uint64_t header = positions.len() - rest.size();
  PositionReader reader;
  reader.num_blocks_ = num_blocks->value;
  reader.bit_widths_ = positions.slice(header, header + reader.num_blocks_);
  reader.data_ = positions.slice(header + reader.num_blocks_, positions.len());
  uint64_t blocks_len = 0;
  for (uint8_t width : reader.bit_widths_.as_slice()) {
    if (width > 32) return std::unexpected(corrupt("positions: a block has a width above 32"));
    // 128 values of w bits take 16 * w bytes: width 5 gives 80.
    blocks_len += 16 * uint64_t{width};
  }
  if (blocks_len > reader.data_.len()) {
    return std::unexpected(corrupt(fmt::format("positions: blocks of {} bytes in {} bytes of data",
                                               blocks_len, reader.data_.len())));
  }
  std::span<const uint8_t> tail = reader.data_.as_slice().subspan(blocks_len);
  while (!tail.empty()) {
    uint32_t value;
    // The tail holds at most 127 values, since 128 would have made a full block. A VInt cut off by
    // the end is refused too.
    if (reader.tail_len_ == 127 || !kestrow_common::try_read_u32_vint(tail, value)) {
      return std::unexpected(corrupt("positions: the last values do not end with the range"));
    }
    ++reader.tail_len_;
  }
  return reader;
}

// The anchor pairs a block with its starting byte, the sum of the block sizes before it. Forward
// moves continue from the last anchor; a backward move recounts from zero. With widths 3 and 5,
// block 2 starts at byte 48 + 80 = 128. Block num_blocks_ is the tail and has no width entry.
void PositionReader::load_block(uint64_t block) {
  if (block < anchor_block_) {
    anchor_block_ = 0;
    anchor_byte_ = 0;
  }
  for (; anchor_block_ < block; ++anchor_block_) {
    anchor_byte_ += 16 * uint64_t{bit_widths_[anchor_block_]};
  }
  const std::span<const uint8_t> in = data_.as_slice().subspan(anchor_byte_);
  if (block < num_blocks_) {
    kestrow_bitpacker::block4x::unpack(in, bit_widths_[block], buffer_);
  } else {
    (void)postings::block_decoder::uncompress_vint_unsorted(in, tail_len_, 0, buffer_);
  }
  loaded_block_ = block;
}

// Calls put once for each of the count slots, in order. Offset 120 with count 20 takes 8 values
// from block 0 and then 12 from block 1.
template <typename Put>
bool PositionReader::read_each(uint64_t offset, size_t count, Put&& put) {
  const uint64_t available = num_values();
  size_t written = 0;
  while (written < count) {
    const uint64_t index = offset + written;
    if (index >= available) {
      // Slots past the last value still get a zero, so the output is filled even when the result
      // is false.
      for (; written < count; ++written) put(written, 0u);
      return false;
    }
    const uint64_t block = index / 128;
    if (block != loaded_block_) load_block(block);
    const size_t inner = index % 128;
    const size_t in_block = block < num_blocks_ ? 128 : tail_len_;
    const size_t n = std::min(count - written, in_block - inner);
    for (size_t k = 0; k < n; ++k) put(written + k, buffer_[inner + k]);
    written += n;
  }
  return true;
}

bool PositionReader::read(uint64_t offset, std::span<uint32_t> output) {
  return read_each(offset, output.size(), [&](size_t i, uint32_t value) { output[i] = value; });
}

// Start 10 with deltas 3, 0, 4 gives 13, 13, 17. Past the end the zero deltas repeat the last sum.
bool PositionReader::read_summed(uint64_t offset, uint32_t start, std::span<uint32_t> output) {
  // One pass over the deltas (a copy and a second pass cost a call to memmove per document).
  uint32_t sum = start;
  return read_each(offset, output.size(), [&](size_t i, uint32_t delta) {
    sum += delta;
    output[i] = sum;
  });
}

}  // namespace kestrow::formats::positions
