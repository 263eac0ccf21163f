// PositionSerializer: writes the positions of one field's terms.
//
// One term's positions: a VInt B, the B bit widths (one byte each), B blocks of 128 values
// plainly bit-packed (16·w bytes each), then the remaining values (fewer than 128) as VInts up to
// the end of the term's range. The values are the position deltas of all the term's documents in
// doc order (per document: the first position, then the differences), cut into blocks of 128
// without regard to document boundaries.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrow_bitpacker/block.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/writer.h"

namespace kestrow::formats::positions {

class PositionSerializer {
 public:
  PositionSerializer() { positions_buffer_.reserve(128'000); }

  void write_positions_delta(std::span<const uint32_t> deltas);
  // Writes the term's positions; returns the bytes written.
  kestrow_common::IoResult<uint64_t> close_term(kestrow_common::Write& out);
  // Bytes written to the field's positions section so far.
  uint64_t written_bytes() const { return written_bytes_; }

 private:
  void flush_block();

  alignas(16) std::array<uint32_t, kestrow_bitpacker::BLOCK_LEN> block_{};
  size_t block_len_ = 0;
  std::vector<uint8_t> bit_widths_;
  std::vector<uint8_t> positions_buffer_;
  uint64_t written_bytes_ = 0;
};

}  // namespace kestrow::formats::positions
