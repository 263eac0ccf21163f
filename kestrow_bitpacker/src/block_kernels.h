// Width-specialised kernels of the block codecs, and their dispatch tables.
#pragma once

#include <cstdint>
#include <cstring>

namespace kestrow_bitpacker::kernels {

// A template argument of the 4-lane kernels, so the choice of differencing is settled at compile
// time and costs no test per value.
enum class Mode { Plain, Sorted, StrictlySorted };

using PackFn = void (*)(const uint32_t* in, uint8_t* out, uint32_t initial);
using UnpackFn = void (*)(const uint8_t* in, uint32_t* out, uint32_t initial);

// Shifting a 32-bit one by 32 is undefined, hence the separate branch. Width 0 gives 0 and width 5
// gives 31.
template <int B>
constexpr uint32_t mask_of() {
  if constexpr (B == 32) {
    return 0xFFFF'FFFFu;
  } else {
    return (1u << B) - 1;
  }
}

// Built byte by byte, so p needs no alignment and the result does not depend on the host's byte
// order: bytes 01 02 00 00 give 513. Widening before the shift keeps the arithmetic unsigned.
inline uint32_t load_u32_le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
// Inverse of load_u32_le, with the same freedom of alignment and byte order. The casts keep the
// low 8 bits of each shifted value.
inline void store_u32_le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The table of one kernel template over the widths 0..32.
#define KESTROW_BP_WIDTH_TABLE(kernel, ...)                                           \
  {                                                                                   \
    &kernel<0, __VA_ARGS__>, &kernel<1, __VA_ARGS__>, &kernel<2, __VA_ARGS__>,        \
        &kernel<3, __VA_ARGS__>, &kernel<4, __VA_ARGS__>, &kernel<5, __VA_ARGS__>,    \
        &kernel<6, __VA_ARGS__>, &kernel<7, __VA_ARGS__>, &kernel<8, __VA_ARGS__>,    \
        &kernel<9, __VA_ARGS__>, &kernel<10, __VA_ARGS__>, &kernel<11, __VA_ARGS__>,  \
        &kernel<12, __VA_ARGS__>, &kernel<13, __VA_ARGS__>, &kernel<14, __VA_ARGS__>, \
        &kernel<15, __VA_ARGS__>, &kernel<16, __VA_ARGS__>, &kernel<17, __VA_ARGS__>, \
        &kernel<18, __VA_ARGS__>, &kernel<19, __VA_ARGS__>, &kernel<20, __VA_ARGS__>, \
        &kernel<21, __VA_ARGS__>, &kernel<22, __VA_ARGS__>, &kernel<23, __VA_ARGS__>, \
        &kernel<24, __VA_ARGS__>, &kernel<25, __VA_ARGS__>, &kernel<26, __VA_ARGS__>, \
        &kernel<27, __VA_ARGS__>, &kernel<28, __VA_ARGS__>, &kernel<29, __VA_ARGS__>, \
        &kernel<30, __VA_ARGS__>, &kernel<31, __VA_ARGS__>, &kernel<32, __VA_ARGS__>  \
  }

}  // namespace kestrow_bitpacker::kernels
