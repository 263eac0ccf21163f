// BlockReader: cuts the data blocks of a table off the front of its bytes, one at a time.
//
// A block is a u32 length L, a flag byte (1: the rest is one zstd frame) and L - 1 content bytes.
// A length of 0 or 1 (the end marker) or no bytes at all end the blocks. The content of a raw
// block is a view into the table's bytes; a compressed one is decoded into a buffer that is reused
// from block to block, with a zstd context kept per thread. Move-only; one thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrow_common/io_error.h"
#include "kestrow_common/owned_bytes.h"

namespace kestrow_sstable {

class BlockReader {
 public:
  explicit BlockReader(kestrow_common::OwnedBytes data);
  BlockReader(BlockReader&&) noexcept = default;
  BlockReader& operator=(BlockReader&&) noexcept = default;

  // Moves to the next block: true when one is ready, false when the blocks end. Errors:
  // "failed to read block_len" (1 to 3 bytes left), "failed to read block content" (cut short),
  // zstd's error name (a frame that does not decode).
  kestrow_common::IoResult<bool> read_block();

  // The content of the current block (empty before the first one).
  std::span<const uint8_t> block() const { return block_; }

 private:
  kestrow_common::IoResult<void> decompress(std::span<const uint8_t> frame);

  kestrow_common::OwnedBytes data_;
  std::vector<uint8_t> buffer_;
  std::span<const uint8_t> block_;
};

}  // namespace kestrow_sstable
