// Reference implementation of the 4-lane block: each lane packed on its own through a 64-bit
// accumulator.
#include <cstring>

#include "block_checks.h"
#include "block_kernels.h"
#include "kestrow_bitpacker/block.h"

namespace kestrow_bitpacker::block4x::scalar {

namespace {

using kernels::Mode;

// Works in two passes. The differences run in value order across the lanes, while packing goes
// lane by lane, so the cut values are first collected in p.
template <int B, Mode M>
void pack_kernel(const uint32_t* in, uint8_t* out, uint32_t initial) {
  if constexpr (B == 0) {
    return;
  } else {
    uint32_t p[BLOCK_LEN];
    uint32_t prev = initial;
    for (size_t k = 0; k < BLOCK_LEN; ++k) {
      uint32_t d = in[k];
      if constexpr (M == Mode::Sorted) d = in[k] - prev;
      // With 10 as the initial value, 11 and 15 are stored as 0 and 3.
      if constexpr (M == Mode::StrictlySorted) d = in[k] - prev - 1;
      // The predecessor is the input value, not the difference just stored.
      prev = in[k];
      // Without the cut, the high bits of a value that is too wide would be ORed into the next
      // value of its lane.
      p[k] = d & kernels::mask_of<B>();
    }
    for (size_t lane = 0; lane < 4; ++lane) {
      uint64_t acc = 0;
      int bits = 0;
      size_t word = 0;
      for (size_t k = 0; k < 32; ++k) {
        // Fewer than 32 bits are pending here, so adding up to 32 more cannot overflow the
        // accumulator.
        acc |= uint64_t{p[4 * k + lane]} << bits;
        bits += B;
        if (bits >= 32) {
          // Word 1 of lane 2 goes to byte 24.
          kernels::store_u32_le(out + 16 * word + 4 * lane, static_cast<uint32_t>(acc));
          ++word;
          acc >>= 32;
          bits -= 32;
        }
      }
    }
  }
}

// Undoes the lanes first and the differences second: the predecessor of a value sits in another
// lane, so the sums need all four lanes unpacked.
template <int B, Mode M>
void unpack_kernel(const uint8_t* in, uint32_t* out, uint32_t initial) {
  for (size_t lane = 0; lane < 4; ++lane) {
    uint64_t acc = 0;
    int bits = 0;
    size_t word = 0;
    for (size_t k = 0; k < 32; ++k) {
      // Each lane loads exactly B words over its 32 values. At width 0 the condition is never
      // true, so the input is not touched and zeros come out.
      if (bits < B) {
        acc |= uint64_t{kernels::load_u32_le(in + 16 * word + 4 * lane)} << bits;
        ++word;
        bits += 32;
      }
      out[4 * k + lane] = static_cast<uint32_t>(acc) & kernels::mask_of<B>();
      acc >>= B;
      bits -= B;
    }
  }
  // Turns the differences into values in place. At width 0 sorted mode repeats the initial value,
  // and strictly sorted mode counts up from initial + 1.
  if constexpr (M != Mode::Plain) {
    uint32_t v = initial;
    for (size_t k = 0; k < BLOCK_LEN; ++k) {
      v += out[k];
      if constexpr (M == Mode::StrictlySorted) v += 1;
      out[k] = v;
    }
  }
}

constexpr kernels::PackFn PACK_PLAIN[] = KESTROW_BP_WIDTH_TABLE(pack_kernel, Mode::Plain);
constexpr kernels::PackFn PACK_STRICT[] = KESTROW_BP_WIDTH_TABLE(pack_kernel, Mode::StrictlySorted);
constexpr kernels::UnpackFn UNPACK_PLAIN[] = KESTROW_BP_WIDTH_TABLE(unpack_kernel, Mode::Plain);
constexpr kernels::UnpackFn UNPACK_SORTED[] = KESTROW_BP_WIDTH_TABLE(unpack_kernel, Mode::Sorted);
constexpr kernels::UnpackFn UNPACK_STRICT[] =
    KESTROW_BP_WIDTH_TABLE(unpack_kernel, Mode::StrictlySorted);

}  // namespace

size_t pack(Values values, uint8_t num_bits, std::span<uint8_t> out) {
  const size_t n = checks::pack_size(num_bits, out.size());
  // Plain mode takes no differences, so the initial value passed here has no effect on the bytes.
  PACK_PLAIN[num_bits](values.data(), out.data(), 0);
  return n;
}

size_t pack_strictly_sorted(std::optional<uint32_t> initial, Values values, uint8_t num_bits,
                            std::span<uint8_t> out) {
  const size_t n = checks::pack_size(num_bits, out.size());
  // The default has to match the one in unpack_strictly_sorted and num_bits_strictly_sorted: 2^32
  // - 1 plus 1 wraps to 0, which leaves the first value as it is.
  PACK_STRICT[num_bits](values.data(), out.data(), initial.value_or(0xFFFF'FFFFu));
  return n;
}

size_t unpack(std::span<const uint8_t> in, uint8_t num_bits, Output out) {
  const size_t n = checks::unpack_size(num_bits, in.size());
  UNPACK_PLAIN[num_bits](in.data(), out.data(), 0);
  return n;
}

size_t unpack_sorted(uint32_t initial, std::span<const uint8_t> in, uint8_t num_bits, Output out) {
  const size_t n = checks::unpack_size(num_bits, in.size());
  UNPACK_SORTED[num_bits](in.data(), out.data(), initial);
  return n;
}

size_t unpack_strictly_sorted(std::optional<uint32_t> initial, std::span<const uint8_t> in,
                              uint8_t num_bits, Output out) {
  const size_t n = checks::unpack_size(num_bits, in.size());
  UNPACK_STRICT[num_bits](in.data(), out.data(), initial.value_or(0xFFFF'FFFFu));
  return n;
}

}  // namespace kestrow_bitpacker::block4x::scalar
