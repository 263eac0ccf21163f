// Vector implementation of the 4-lane block: one 128-bit register holds the same position of all
// four lanes, so four consecutive values are shifted into place at once. Written over a small set
// of 4×u32 primitives (SSE2 here); another vector unit needs only its own version of `U32x4`.
#include <utility>

#include "block_checks.h"
#include "block_kernels.h"
#include "kestrow_bitpacker/block.h"

#if defined(__SSE2__)
#include <emmintrin.h>
// Selects the vector kernels further down; without it the functions of this namespace forward to
// the scalar code. The second macro picks the U32x4 version and the reported name.
#define KESTROW_BP_HAVE_SIMD 1
#define KESTROW_BP_SSE2 1
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#define KESTROW_BP_HAVE_SIMD 1
#define KESTROW_BP_NEON 1
#endif

namespace kestrow_bitpacker::block4x::simd {

#if defined(KESTROW_BP_HAVE_SIMD)

namespace {

using kernels::Mode;

#if defined(KESTROW_BP_SSE2)
// Four 32-bit values, element i belonging to lane i. Shift counts are template arguments because
// the intrinsics want constants.
struct U32x4 {
  __m128i v;

  // The unaligned forms are needed because the packed bytes may start at any address. x86 is
  // little-endian, so the stored bytes equal those of the scalar code.
  static U32x4 load(const void* p) { return {_mm_loadu_si128(static_cast<const __m128i*>(p))}; }
  static void store(void* p, U32x4 x) { _mm_storeu_si128(static_cast<__m128i*>(p), x.v); }
  static U32x4 splat(uint32_t x) { return {_mm_set1_epi32(static_cast<int>(x))}; }
  static U32x4 zero() { return {_mm_setzero_si128()}; }
  template <int N>
  static U32x4 shl(U32x4 x) {
    return {_mm_slli_epi32(x.v, N)};
  }
  template <int N>
  static U32x4 shr(U32x4 x) {
    return {_mm_srli_epi32(x.v, N)};
  }
  friend U32x4 operator|(U32x4 a, U32x4 b) { return {_mm_or_si128(a.v, b.v)}; }
  friend U32x4 operator&(U32x4 a, U32x4 b) { return {_mm_and_si128(a.v, b.v)}; }
  friend U32x4 operator+(U32x4 a, U32x4 b) { return {_mm_add_epi32(a.v, b.v)}; }
  friend U32x4 operator-(U32x4 a, U32x4 b) { return {_mm_sub_epi32(a.v, b.v)}; }
  // (prev[3], cur[0], cur[1], cur[2]): the predecessor of each of cur's values.
  static U32x4 predecessors(U32x4 prev, U32x4 cur) {
    // Moving cur up by 4 bytes frees element 0, and moving prev down by 12 puts its last element
    // there. With prev ending in 9, cur (10, 12, 15, 20) gives (9, 10, 12, 15).
    return {_mm_or_si128(_mm_slli_si128(cur.v, 4), _mm_srli_si128(prev.v, 12))};
  }
  // Running sum over the four values, plus carry[3] (the last value of the previous group).
  static U32x4 prefix_sum(U32x4 x, U32x4 carry) {
    // Adds a copy moved by one element, then one moved by two: (1, 2, 3, 4) becomes (1, 3, 5, 7),
    // then (1, 3, 6, 10). A carry ending in 100 makes it (101, 103, 106, 110).
    x.v = _mm_add_epi32(x.v, _mm_slli_si128(x.v, 4));
    x.v = _mm_add_epi32(x.v, _mm_slli_si128(x.v, 8));
    // 0xFF picks element 3 for all four positions.
    return {_mm_add_epi32(x.v, _mm_shuffle_epi32(carry.v, 0xFF))};
  }
};
#else  // NEON
// Offers the same operations with the same element order, so the kernels below compile unchanged.
// Loads and stores go through bytes and need no 32-bit alignment.
struct U32x4 {
  uint32x4_t v;

  static U32x4 load(const void* p) {
    return {vreinterpretq_u32_u8(vld1q_u8(static_cast<const uint8_t*>(p)))};
  }
  static void store(void* p, U32x4 x) {
    vst1q_u8(static_cast<uint8_t*>(p), vreinterpretq_u8_u32(x.v));
  }
  static U32x4 splat(uint32_t x) { return {vdupq_n_u32(x)}; }
  static U32x4 zero() { return {vdupq_n_u32(0)}; }
  template <int N>
  static U32x4 shl(U32x4 x) {
    return {vshlq_n_u32(x.v, N)};
  }
  template <int N>
  static U32x4 shr(U32x4 x) {
    // The NEON right shift by a constant accepts 1 to 32 but not 0, and unpack_group asks for 0
    // whenever a group starts on a word boundary.
    if constexpr (N == 0) {
      return x;
    } else {
      return {vshrq_n_u32(x.v, N)};
    }
  }
  friend U32x4 operator|(U32x4 a, U32x4 b) { return {vorrq_u32(a.v, b.v)}; }
  friend U32x4 operator&(U32x4 a, U32x4 b) { return {vandq_u32(a.v, b.v)}; }
  friend U32x4 operator+(U32x4 a, U32x4 b) { return {vaddq_u32(a.v, b.v)}; }
  friend U32x4 operator-(U32x4 a, U32x4 b) { return {vsubq_u32(a.v, b.v)}; }
  // Takes element 3 of prev followed by elements 0 to 2 of cur.
  static U32x4 predecessors(U32x4 prev, U32x4 cur) { return {vextq_u32(prev.v, cur.v, 3)}; }
  static U32x4 prefix_sum(U32x4 x, U32x4 carry) {
    const uint32x4_t z = vdupq_n_u32(0);
    // Extracting across a zero vector moves the elements up and fills with zeros, by one place
    // here and by two in the next step.
    x.v = vaddq_u32(x.v, vextq_u32(z, x.v, 3));
    x.v = vaddq_u32(x.v, vextq_u32(z, x.v, 2));
    return {vaddq_u32(x.v, vdupq_laneq_u32(carry.v, 3))};
  }
};
#endif

// One group of four values at a time, K = 0..31 a constant so that every shift is an immediate.
// The state goes from group to group by value, never through a reference: the sanitizers check
// every reference and every variable's scope, and with a closure's references the 165 fully
// unrolled kernels took two and a half times as long to compile with them. The optimised code is
// as fast (the unpacking kernels are the same instructions).
struct PackState {
  // The last four input values, before differencing; only element 3 is used by the next group. In
  // acc are the bits of the output word not yet stored, for all four lanes.
  U32x4 prev;
  U32x4 acc;
};

// Packs values 4K to 4K+3, which share one bit position in their lanes. Position and word are
// constants, so each instance keeps only the branches it needs.
template <int B, Mode M, int K>
inline PackState pack_group(const uint32_t* in, uint8_t* out, PackState s, U32x4 mask, U32x4 one) {
  // At width 5, group 6 starts at bit 30 of word 0: its low 2 bits finish that word and the other
  // 3 begin word 1.
  constexpr int bitpos = (K * B) % 32;
  constexpr int word = (K * B) / 32;
  const U32x4 cur = U32x4::load(in + 4 * K);
  U32x4 p = cur;
  if constexpr (M != Mode::Plain) {
    // Must run before prev is replaced, as element 0 still needs the last value of the group
    // before.
    p = cur - U32x4::predecessors(s.prev, cur);
    if constexpr (M == Mode::StrictlySorted) p = p - one;
    s.prev = cur;
  }
  if constexpr (B != 32) p = p & mask;
  if constexpr (bitpos == 0) {
    // Assigning rather than ORing matters: when a group ends exactly on a word boundary, acc still
    // holds the word already stored.
    s.acc = p;
  } else {
    s.acc = s.acc | U32x4::shl<bitpos>(p);
  }
  if constexpr (bitpos + B >= 32) {
    U32x4::store(out + 16 * word, s.acc);
    // A group can only cross a boundary with bitpos at least 1, so the shift count stays between 1
    // and 31.
    if constexpr (bitpos + B > 32) s.acc = U32x4::shr<32 - bitpos>(p);
  }
  return s;
}

// A fold over the comma operator evaluates left to right, so the groups run in order and each gets
// the state left by the one before.
template <int B, Mode M, int... K>
inline void pack_groups(const uint32_t* in, uint8_t* out, PackState s, U32x4 mask, U32x4 one,
                        std::integer_sequence<int, K...>) {
  ((s = pack_group<B, M, K>(in, out, s, mask, one)), ...);
}

template <int B, Mode M>
void pack_kernel(const uint32_t* in, uint8_t* out, uint32_t initial) {
  // Width 0 writes nothing. Otherwise splatting the initial value places it in element 3, where
  // the first group looks for its predecessor.
  if constexpr (B != 0) {
    pack_groups<B, M>(in, out, PackState{U32x4::splat(initial), U32x4::zero()},
                      U32x4::splat(kernels::mask_of<B>()), U32x4::splat(1),
                      std::make_integer_sequence<int, 32>{});
  }
}

// Finds its bits by position alone, loading one or two words again instead of keeping an
// accumulator. Only the carry links a group to the one before.
template <int B, Mode M, int K>
inline U32x4 unpack_group(const uint8_t* in, uint32_t* out, U32x4 carry, U32x4 mask, U32x4 one) {
  U32x4 p = U32x4::zero();
  // At width 0 nothing is loaded, so the input may be empty; the zeros still go through the sum
  // below.
  if constexpr (B != 0) {
    constexpr int bitpos = (K * B) % 32;
    constexpr int word = (K * B) / 32;
    p = U32x4::shr<bitpos>(U32x4::load(in + 16 * word));
    // Never reads past the block: group 31 ends at bit 32B, exactly on a word boundary, so it
    // needs no further word.
    if constexpr (bitpos + B > 32) {
      p = p | U32x4::shl<32 - bitpos>(U32x4::load(in + 16 * (word + 1)));
    }
    if constexpr (B != 32) p = p & mask;
  }
  if constexpr (M != Mode::Plain) {
    // Adding one to each difference before the sum restores the steps: with a carry of 10, stored
    // (0, 3, 0, 0) gives (11, 15, 16, 17).
    if constexpr (M == Mode::StrictlySorted) p = p + one;
    p = U32x4::prefix_sum(p, carry);
    carry = p;
  }
  U32x4::store(out + 4 * K, p);
  return carry;
}

// Left-to-right order is essential in the sorted modes, where each group starts from the last
// value of the one before. In plain mode the carry passes through unchanged.
template <int B, Mode M, int... K>
inline void unpack_groups(const uint8_t* in, uint32_t* out, U32x4 carry, U32x4 mask, U32x4 one,
                          std::integer_sequence<int, K...>) {
  ((carry = unpack_group<B, M, K>(in, out, carry, mask, one)), ...);
}

template <int B, Mode M>
void unpack_kernel(const uint8_t* in, uint32_t* out, uint32_t initial) {
  unpack_groups<B, M>(in, out, U32x4::splat(initial), U32x4::splat(kernels::mask_of<B>()),
                      U32x4::splat(1), std::make_integer_sequence<int, 32>{});
}

// Entry w is the kernel for width w. Sorted mode has a table for unpacking only, like the
// interface.
constexpr kernels::PackFn PACK_PLAIN[] = KESTROW_BP_WIDTH_TABLE(pack_kernel, Mode::Plain);
constexpr kernels::PackFn PACK_STRICT[] = KESTROW_BP_WIDTH_TABLE(pack_kernel, Mode::StrictlySorted);
constexpr kernels::UnpackFn UNPACK_PLAIN[] = KESTROW_BP_WIDTH_TABLE(unpack_kernel, Mode::Plain);
constexpr kernels::UnpackFn UNPACK_SORTED[] = KESTROW_BP_WIDTH_TABLE(unpack_kernel, Mode::Sorted);
constexpr kernels::UnpackFn UNPACK_STRICT[] =
    KESTROW_BP_WIDTH_TABLE(unpack_kernel, Mode::StrictlySorted);

}  // namespace

bool available() { return true; }

size_t pack(Values values, uint8_t num_bits, std::span<uint8_t> out) {
  const size_t n = checks::pack_size(num_bits, out.size());
  // The kernels write through bare pointers, so the size check above is the only bound on them.
  PACK_PLAIN[num_bits](values.data(), out.data(), 0);
  return n;
}

size_t pack_strictly_sorted(std::optional<uint32_t> initial, Values values, uint8_t num_bits,
                            std::span<uint8_t> out) {
  const size_t n = checks::pack_size(num_bits, out.size());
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

#else  // no vector unit: the scalar code

// The forwards below leave the argument checks to the scalar functions.
bool available() { return false; }
size_t pack(Values values, uint8_t num_bits, std::span<uint8_t> out) {
  return scalar::pack(values, num_bits, out);
}
size_t pack_strictly_sorted(std::optional<uint32_t> initial, Values values, uint8_t num_bits,
                            std::span<uint8_t> out) {
  return scalar::pack_strictly_sorted(initial, values, num_bits, out);
}
size_t unpack(std::span<const uint8_t> in, uint8_t num_bits, Output out) {
  return scalar::unpack(in, num_bits, out);
}
size_t unpack_sorted(uint32_t initial, std::span<const uint8_t> in, uint8_t num_bits, Output out) {
  return scalar::unpack_sorted(initial, in, num_bits, out);
}
size_t unpack_strictly_sorted(std::optional<uint32_t> initial, std::span<const uint8_t> in,
                              uint8_t num_bits, Output out) {
  return scalar::unpack_strictly_sorted(initial, in, num_bits, out);
}

#endif

}  // namespace kestrow_bitpacker::block4x::simd

namespace kestrow_bitpacker::block4x {

// Tests the same macros that choose U32x4, so the name follows the code in use. The result is a
// string literal and must not be freed.
const char* implementation_name() {
#if defined(KESTROW_BP_SSE2)
  return "sse2";
#elif defined(KESTROW_BP_NEON)
  return "neon";
#else
  return "scalar";
#endif
}

}  // namespace kestrow_bitpacker::block4x
