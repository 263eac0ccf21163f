// Argument checks shared by the block codecs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrow_common/assert.h"

namespace kestrow_bitpacker::checks {

// Runs before the kernel is looked up, since num_bits indexes a table of 33 entries and the
// kernels do no bounds checks of their own. Width 5 needs 80 bytes.
inline size_t pack_size(uint8_t num_bits, size_t out_len) {
  KESTROW_ASSERT(num_bits <= 32, "assertion failed: num_bits <= 32");
  const size_t n = 16 * size_t{num_bits};
  KESTROW_ASSERT(out_len >= n, "assertion failed: output.len() >= compressed block size");
  return n;
}

// Longer input is accepted; the block is its first n bytes.
inline size_t unpack_size(uint8_t num_bits, size_t in_len) {
  KESTROW_ASSERT(num_bits <= 32, "assertion failed: num_bits <= 32");
  const size_t n = 16 * size_t{num_bits};
  KESTROW_ASSERT(in_len >= n, "assertion failed: compressed.len() >= compressed block size");
  return n;
}

}  // namespace kestrow_bitpacker::checks
