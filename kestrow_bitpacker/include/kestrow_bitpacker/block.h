// The 4-lane bit-packed block of 128 unsigned 32-bit integers (postings and positions) and the
// 1-lane run of 32 integers (batch reads of the bit stream).
//
// Block layout at width b (0..32): value p[4k+i] is bit k·b of lane i; lane i is b 32-bit words;
// the 4·b words are written little-endian, interleaved by lane (output word 4j+i is word j of lane
// i): 16·b bytes. Sorted mode stores v[k] - v[k-1], strictly sorted mode v[k] - v[k-1] - 1 (32-bit
// wrapping), v[-1] being the initial value (2^32 - 1 in strictly sorted mode without one, which
// stores v[0] unchanged).
//
// Two implementations give the same bytes and values: `scalar` (the reference, one lane at a time)
// and `simd` (the four lanes at once, SSE2 here). The plain names use the best one the build
// targets. Values wider than the given width are cut to it. Output/input buffers shorter than the
// block, or a width above 32, are assertion failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kestrow_bitpacker {

inline constexpr size_t BLOCK_LEN = 128;

namespace block4x {

using Values = std::span<const uint32_t, BLOCK_LEN>;
using Output = std::span<uint32_t, BLOCK_LEN>;

// Bit length of the OR of the values.
uint8_t num_bits(Values values);
// Bit length of the OR of the strictly sorted differences from the initial value (or 2^32 - 1).
uint8_t num_bits_strictly_sorted(std::optional<uint32_t> initial, Values values);

// Bytes of a block of that width.
constexpr size_t compressed_block_size(uint8_t num_bits) { return 16 * size_t{num_bits}; }

// Pack: write 16·num_bits bytes into out and return that count.
size_t pack(Values values, uint8_t num_bits, std::span<uint8_t> out);
size_t pack_strictly_sorted(std::optional<uint32_t> initial, Values values, uint8_t num_bits,
                            std::span<uint8_t> out);
// Unpack: read 16·num_bits bytes of in and return that count.
size_t unpack(std::span<const uint8_t> in, uint8_t num_bits, Output out);
size_t unpack_sorted(uint32_t initial, std::span<const uint8_t> in, uint8_t num_bits, Output out);
size_t unpack_strictly_sorted(std::optional<uint32_t> initial, std::span<const uint8_t> in,
                              uint8_t num_bits, Output out);

// Name of the implementation behind the plain names ("sse2", "neon" or "scalar").
const char* implementation_name();

namespace scalar {
size_t pack(Values values, uint8_t num_bits, std::span<uint8_t> out);
size_t pack_strictly_sorted(std::optional<uint32_t> initial, Values values, uint8_t num_bits,
                            std::span<uint8_t> out);
size_t unpack(std::span<const uint8_t> in, uint8_t num_bits, Output out);
size_t unpack_sorted(uint32_t initial, std::span<const uint8_t> in, uint8_t num_bits, Output out);
size_t unpack_strictly_sorted(std::optional<uint32_t> initial, std::span<const uint8_t> in,
                              uint8_t num_bits, Output out);
}  // namespace scalar

namespace simd {
// False when the build targets no supported vector unit; the functions then run the scalar code.
bool available();
size_t pack(Values values, uint8_t num_bits, std::span<uint8_t> out);
size_t pack_strictly_sorted(std::optional<uint32_t> initial, Values values, uint8_t num_bits,
                            std::span<uint8_t> out);
size_t unpack(std::span<const uint8_t> in, uint8_t num_bits, Output out);
size_t unpack_sorted(uint32_t initial, std::span<const uint8_t> in, uint8_t num_bits, Output out);
size_t unpack_strictly_sorted(std::optional<uint32_t> initial, std::span<const uint8_t> in,
                              uint8_t num_bits, Output out);
}  // namespace simd

}  // namespace block4x

namespace block1x {

inline constexpr size_t RUN_LEN = 32;

// Unpacks one run of 32 values of width num_bits (num_bits little-endian words, value k at bit
// k·num_bits) and returns the 4·num_bits bytes read.
size_t unpack(std::span<const uint8_t> in, uint8_t num_bits, std::span<uint32_t, RUN_LEN> out);

// Packs one run (the inverse; for writers and tests) and returns the bytes written.
size_t pack(std::span<const uint32_t, RUN_LEN> values, uint8_t num_bits, std::span<uint8_t> out);

}  // namespace block1x

}  // namespace kestrow_bitpacker
