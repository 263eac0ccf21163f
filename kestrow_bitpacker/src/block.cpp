// The block codec behind the plain names (chosen when the library is compiled), block widths, and
// the 1-lane run of 32 values.
#include "kestrow_bitpacker/block.h"

#include <bit>

#include "block_checks.h"
#include "block_kernels.h"

namespace kestrow_bitpacker {

namespace block4x {

namespace {
// countl_zero(0) is 32, so 0 has length 0; 5 has length 3.
uint8_t bit_length(uint32_t x) { return static_cast<uint8_t>(32 - std::countl_zero(x)); }
}  // namespace

uint8_t num_bits(Values values) {
  uint32_t acc = 0;
  // The OR has the same highest set bit as the largest value, so its length fits them all.
  for (uint32_t v : values) acc |= v;
  return bit_length(acc);
}

uint8_t num_bits_strictly_sorted(std::optional<uint32_t> initial, Values values) {
  // Without an initial value the two subtractions wrap round to values[0] itself. Input that is
  // not strictly increasing wraps too: two equal neighbours give 2^32 - 1 and so force width 32.
  uint32_t acc = values[0] - initial.value_or(0xFFFF'FFFFu) - 1;
  for (size_t k = 1; k < BLOCK_LEN; ++k) acc |= values[k] - values[k - 1] - 1;
  return bit_length(acc);
}

size_t pack(Values values, uint8_t num_bits, std::span<uint8_t> out) {
  // No choice is made here: in a build without a vector unit the simd functions forward to the
  // scalar ones.
  return simd::pack(values, num_bits, out);
}
size_t pack_strictly_sorted(std::optional<uint32_t> initial, Values values, uint8_t num_bits,
                            std::span<uint8_t> out) {
  return simd::pack_strictly_sorted(initial, values, num_bits, out);
}
size_t unpack(std::span<const uint8_t> in, uint8_t num_bits, Output out) {
  return simd::unpack(in, num_bits, out);
}
size_t unpack_sorted(uint32_t initial, std::span<const uint8_t> in, uint8_t num_bits, Output out) {
  return simd::unpack_sorted(initial, in, num_bits, out);
}
size_t unpack_strictly_sorted(std::optional<uint32_t> initial, std::span<const uint8_t> in,
                              uint8_t num_bits, Output out) {
  return simd::unpack_strictly_sorted(initial, in, num_bits, out);
}

}  // namespace block4x

namespace block1x {

namespace {

// Unused exists because the width table macro passes a second template argument; the unnamed
// parameter fits the shared function type.
template <int B, int Unused>
void unpack_kernel(const uint8_t* in, uint32_t* out, uint32_t) {
  uint64_t acc = 0;
  int bits = 0;
  const uint8_t* word = in;
  for (size_t k = 0; k < RUN_LEN; ++k) {
    // Refills only when the next value is incomplete, so at most 31 bits are pending and the sum
    // fits in 64. At width 5, six values leave 2 bits and the seventh loads the second word above
    // them. Width 0 loads nothing.
    if (bits < B) {
      acc |= uint64_t{kernels::load_u32_le(word)} << bits;
      word += 4;
      bits += 32;
    }
    out[k] = static_cast<uint32_t>(acc) & kernels::mask_of<B>();
    // The accumulator is 64 bits wide, so a shift by 32 is still defined.
    acc >>= B;
    bits -= B;
  }
}

template <int B, int Unused>
void pack_kernel(const uint32_t* in, uint8_t* out, uint32_t) {
  uint64_t acc = 0;
  int bits = 0;
  for (size_t k = 0; k < RUN_LEN; ++k) {
    acc |= uint64_t{in[k] & kernels::mask_of<B>()} << bits;
    bits += B;
    // At width 5 the seventh value makes 35 bits: 32 are written and 3 stay. 32 values fill
    // exactly B words, so nothing is left to flush after the loop.
    if (bits >= 32) {
      kernels::store_u32_le(out, static_cast<uint32_t>(acc));
      out += 4;
      acc >>= 32;
      bits -= 32;
    }
  }
}

constexpr kernels::UnpackFn UNPACK[] = KESTROW_BP_WIDTH_TABLE(unpack_kernel, 0);
constexpr kernels::PackFn PACK[] = KESTROW_BP_WIDTH_TABLE(pack_kernel, 0);

}  // namespace

size_t unpack(std::span<const uint8_t> in, uint8_t num_bits, std::span<uint32_t, RUN_LEN> out) {
  KESTROW_ASSERT(num_bits <= 32, "assertion failed: num_bits <= 32");
  const size_t n = 4 * size_t{num_bits};
  KESTROW_ASSERT(in.size() >= n, "assertion failed: compressed.len() >= compressed block size");
  // The width indexes a table of 33 entries, so the assertion above has to come first.
  UNPACK[num_bits](in.data(), out.data(), 0);
  return n;
}

size_t pack(std::span<const uint32_t, RUN_LEN> values, uint8_t num_bits, std::span<uint8_t> out) {
  KESTROW_ASSERT(num_bits <= 32, "assertion failed: num_bits <= 32");
  const size_t n = 4 * size_t{num_bits};
  KESTROW_ASSERT(out.size() >= n, "assertion failed: output.len() >= compressed block size");
  PACK[num_bits](values.data(), out.data(), 0);
  return n;
}

}  // namespace block1x

}  // namespace kestrow_bitpacker
