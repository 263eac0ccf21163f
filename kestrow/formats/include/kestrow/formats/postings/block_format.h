// The constants of a term's postings layout that both its writer and its readers need: the block
// length, the skip entry's strictly-sorted flag and the entry's size by what the term records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrow_bitpacker/block.h"

namespace kestrow::formats::postings {

inline constexpr size_t COMPRESSION_BLOCK_SIZE = kestrow_bitpacker::BLOCK_LEN;
// Bit 6 of a skip entry's doc-width byte: strictly sorted doc deltas, frequencies minus 1.
inline constexpr uint8_t STRICT_DELTA_FLAG = 0x40;
// A block's VInts, 128 values of at most 5 bytes each.
inline constexpr size_t VINT_BLOCK_BUFFER_LEN = COMPRESSION_BLOCK_SIZE * 5;

// Skip entry size by what the term records: 5 (doc ids), 8 (frequencies), 12 (and positions).
constexpr size_t skip_entry_len(bool has_freq, bool has_positions) {
  return !has_freq ? 5 : (has_positions ? 12 : 8);
}

}  // namespace kestrow::formats::postings
