/*
 * Collects a term's position deltas into fixed-size blocks, bit-packs each full one, and holds
 * widths and data in memory until close_term writes them out. The block count and widths come
 * first in the output, so they can only be written once the term is complete.
 */
#include "kestrow/formats/positions/position_serializer.h"

#include <algorithm>

#include "kestrow_common/vint.h"

namespace kestrow::formats::positions {

namespace block4x = kestrow_bitpacker::block4x;

void PositionSerializer::write_positions_delta(std::span<const uint32_t> deltas) {
  while (!deltas.empty()) {
    const size_t n = std::min(deltas.size(), block_.size() - block_len_);
    std::copy_n(deltas.begin(), n, block_.begin() + block_len_);
    block_len_ += n;
    deltas = deltas.subspan(n);
    // Flushing as soon as the block fills leaves a partial block between calls, so the tail is
    // always shorter than a block.
    if (block_len_ == block_.size()) flush_block();
  }
}

void PositionSerializer::flush_block() {
  const uint8_t num_bits = block4x::num_bits(block_);
  // Sized for the widest case, 32 bits a value; only the first len bytes are kept.
  std::array<uint8_t, block4x::compressed_block_size(32)> packed;
  const size_t len = block4x::pack(block_, num_bits, packed);
  bit_widths_.push_back(num_bits);
  positions_buffer_.insert(positions_buffer_.end(), packed.begin(), packed.begin() + len);
  block_len_ = 0;
}

kestrow_common::IoResult<uint64_t> PositionSerializer::close_term(kestrow_common::Write& out) {
  // The leftover values follow the packed blocks as VInts and add no width, so the count covers
  // full blocks only.
  for (size_t i = 0; i < block_len_; ++i) {
    kestrow_common::VInt::serialize_into_vec(block_[i], positions_buffer_);
  }
  block_len_ = 0;
  // A 64-bit VInt at 7 bits a byte needs up to ten bytes.
  uint8_t count[10];
  const size_t n = kestrow_common::VInt::serialize_into(bit_widths_.size(), count);
  if (auto r = out.write_all(std::span<const uint8_t>(count, n)); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = out.write_all(bit_widths_); !r) return std::unexpected(std::move(r.error()));
  if (auto r = out.write_all(positions_buffer_); !r) return std::unexpected(std::move(r.error()));
  const uint64_t written = n + bit_widths_.size() + positions_buffer_.size();
  written_bytes_ += written;
  bit_widths_.clear();
  positions_buffer_.clear();
  return written;
}

}  // namespace kestrow::formats::positions
