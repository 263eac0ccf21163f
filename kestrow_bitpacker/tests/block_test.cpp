/*
 * Checks the four-lane block codec and the 32-value run codec against fixed bytes, round trips and
 * a bit-by-bit model of the layout. Block tests loop over one table of function pointers, so the
 * scalar, SIMD and default entry points must all give the same bytes and values. Random blocks are
 * built to need an exact width, then measured, packed, compared with the model and unpacked. The
 * generators have fixed seeds, so a failing case comes back on the next run.
 */
#include "kestrow_bitpacker/block.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <random>
#include <vector>

#include "kestrow_common/assert.h"

namespace kestrow_bitpacker {
namespace {

using Block = std::array<uint32_t, BLOCK_LEN>;

// An independent model of the layout: lane i's bit string, then words interleaved by lane.
std::vector<uint8_t> model_pack(const Block& p, int b) {
  // Each lane holds 32 values of b bits, which is exactly b words, so four lanes need 4 * b. At b
  // = 0 the vector is empty and the inner loop never runs.
  std::vector<uint32_t> words(4 * b, 0);
  for (int lane = 0; lane < 4; ++lane) {
    for (int k = 0; k < 32; ++k) {
      for (int bit = 0; bit < b; ++bit) {
        if ((p[4 * k + lane] >> bit) & 1) {
          // Placing single bits means a value that crosses a word boundary needs no special case.
          // At b = 3, bit 2 of value k = 10 has pos 32, so it lands in bit 0 of the lane's word 1.
          const int pos = k * b + bit;
          words[4 * (pos / 32) + lane] |= 1u << (pos % 32);
        }
      }
    }
  }
  std::vector<uint8_t> bytes;
  for (uint32_t w : words) {
    // Shifting puts the least significant byte first whatever the byte order of the host.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return bytes;
}

Block random_block(int b, std::mt19937& rng) {
  Block v;
  // Shifting a 32-bit value by 32 is undefined, so width 32 has its own case. Width 0 gives mask 0
  // and a block of zeros.
  const uint32_t mask = b == 32 ? ~0u : (1u << b) - 1;
  for (auto& x : v) x = rng() & mask;
  // Forces the top bit in one slot, so the block needs exactly b bits; random values alone could
  // all be narrower. Width 0 is skipped because the shift count would be -1.
  if (b > 0) v[rng() % BLOCK_LEN] |= 1u << (b - 1);
  return v;
}

// A strictly increasing block whose differences minus one have exactly width b.
Block random_strict_block(int b, uint32_t start, std::mt19937& rng) {
  Block v;
  const uint32_t mask = b == 32 ? ~0u : (1u << b) - 1;
  uint32_t cur = start;
  for (size_t k = 0; k < BLOCK_LEN; ++k) {
    uint32_t gap = rng() & mask;
    if (k == 77 && b > 0) gap |= 1u << (b - 1);
    // The sum wraps modulo 2^32, so at large widths the values do not really increase. Subtracting
    // the previous value and one still gives back the gap, which is all the round trip needs.
    cur = cur + gap + 1;
    v[k] = cur;
  }
  return v;
}

struct Codec {
  const char* name;
  size_t (*pack)(block4x::Values, uint8_t, std::span<uint8_t>);
  size_t (*pack_strict)(std::optional<uint32_t>, block4x::Values, uint8_t, std::span<uint8_t>);
  size_t (*unpack)(std::span<const uint8_t>, uint8_t, block4x::Output);
  size_t (*unpack_sorted)(uint32_t, std::span<const uint8_t>, uint8_t, block4x::Output);
  size_t (*unpack_strict)(std::optional<uint32_t>, std::span<const uint8_t>, uint8_t,
                          block4x::Output);
};

// A new row here puts another implementation through each test that loops over the table.
const Codec CODECS[] = {
    {"scalar", block4x::scalar::pack, block4x::scalar::pack_strictly_sorted,
     block4x::scalar::unpack, block4x::scalar::unpack_sorted,
     block4x::scalar::unpack_strictly_sorted},
    {"simd", block4x::simd::pack, block4x::simd::pack_strictly_sorted, block4x::simd::unpack,
     block4x::simd::unpack_sorted, block4x::simd::unpack_strictly_sorted},
    {"default", block4x::pack, block4x::pack_strictly_sorted, block4x::unpack,
     block4x::unpack_sorted, block4x::unpack_strictly_sorted},
};

TEST(Block4x, SimdIsAvailableOnThisTarget) {
#if defined(__SSE2__)
  EXPECT_TRUE(block4x::simd::available());
  EXPECT_STREQ(block4x::implementation_name(), "sse2");
#endif
}

TEST(Block4x, GoldenAlternatingBits) {
  // v[j] = j & 1 at width 1: lanes 1 and 3 are all ones, lanes 0 and 2 all zeros.
  Block v;
  for (size_t j = 0; j < BLOCK_LEN; ++j) v[j] = j & 1;
  const std::vector<uint8_t> expected{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  for (const Codec& c : CODECS) {
    ASSERT_EQ(block4x::num_bits(v), 1);
    // The buffer is larger than the 16 bytes of width 1 and filled with 0xEE, so a write just past
    // the block shows up at byte 16.
    std::vector<uint8_t> out(16 * 32, 0xEE);
    ASSERT_EQ(c.pack(v, 1, out), 16u) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16), expected) << c.name;
    EXPECT_EQ(out[16], 0xEE) << c.name << ": wrote past the block";
  }
}

TEST(Block4x, GoldenWordInterleavingAndSpill) {
  // Width 3: value 10 of every lane straddles lane words 0 and 1 (bits 30..32).
  Block v{};
  v[4 * 10 + 0] = 0b111;  // lane 0, k = 10
  v[4 * 10 + 2] = 0b100;  // lane 2, k = 10: only the spilled bit
  v[4 * 31 + 3] = 0b101;  // lane 3, last value: bits 93..95, top of word 2
  std::vector<uint8_t> expected(48, 0);
  auto set_word = [&](int j, int lane, uint32_t w) {
    for (int i = 0; i < 4; ++i)
      expected[16 * j + 4 * lane + i] = static_cast<uint8_t>(w >> (8 * i));
  };
  // The two low bits of 0b111 fill bits 30 and 31 of word 0, and the third becomes bit 0 of word
  // 1.
  set_word(0, 0, 0xC000'0000u);
  set_word(1, 0, 0x1u);
  set_word(1, 2, 0x1u);
  // Stream bits 93 and 95 are bits 29 and 31 of word 2, giving 0x20000000 + 0x80000000.
  set_word(2, 3, 0xA000'0000u);
  for (const Codec& c : CODECS) {
    std::vector<uint8_t> out(48);
    ASSERT_EQ(c.pack(v, 3, out), 48u);
    EXPECT_EQ(out, expected) << c.name;
    EXPECT_EQ(model_pack(v, 3), expected);
  }
}

TEST(Block4x, StrictlySortedWidthZeroCases) {
  Block docs;
  std::iota(docs.begin(), docs.end(), 0u);
  // With no initial value the first difference counts from 2^32 - 1, so a first value of 0 gives 0
  // - (2^32 - 1) - 1 = 0 after wrapping.
  EXPECT_EQ(block4x::num_bits_strictly_sorted(std::nullopt, docs), 0);
  Block from6;
  std::iota(from6.begin(), from6.end(), 6u);
  EXPECT_EQ(block4x::num_bits_strictly_sorted(5u, from6), 0);
  for (const Codec& c : CODECS) {
    std::vector<uint8_t> out(1);
    EXPECT_EQ(c.pack_strict(std::nullopt, docs, 0, out), 0u);
    Block back{};
    // Width 0 reads no bytes, so an empty input is enough and the values follow from the initial
    // value alone.
    EXPECT_EQ(c.unpack_strict(std::nullopt, {}, 0, back), 0u);
    EXPECT_EQ(back, docs) << c.name;
    c.unpack_strict(5u, {}, 0, back);
    EXPECT_EQ(back, from6) << c.name;
    // Sorted mode adds no implicit one, so zero differences repeat the initial value.
    c.unpack_sorted(9u, {}, 0, back);
    for (uint32_t x : back) ASSERT_EQ(x, 9u);
    // Strictly sorted with wrapping: initial 2^32 - 3 gives 2^32 - 2, 2^32 - 1, 0, 1, ...
    c.unpack_strict(0xFFFF'FFFDu, {}, 0, back);
    EXPECT_EQ(back[0], 0xFFFF'FFFEu);
    EXPECT_EQ(back[2], 0u);
    EXPECT_EQ(back[127], 125u);
  }
}

TEST(Block4x, PlainRoundTripAllWidthsScalarEqualsSimd) {
  std::mt19937 rng(11);
  for (int b = 0; b <= 32; ++b) {
    for (int rep = 0; rep < 4; ++rep) {
      const Block v = random_block(b, rng);
      ASSERT_EQ(block4x::num_bits(v), b);
      const auto expected = model_pack(v, b);
      for (const Codec& c : CODECS) {
        // 128 values of b bits take 16 * b bytes; the buffer has no slack, so pack must accept an
        // exact fit.
        std::vector<uint8_t> out(16 * b);
        ASSERT_EQ(c.pack(v, static_cast<uint8_t>(b), out), 16u * b);
        ASSERT_EQ(out, expected) << c.name << " b=" << b;
        Block back{};
        ASSERT_EQ(c.unpack(out, static_cast<uint8_t>(b), back), 16u * b);
        ASSERT_EQ(back, v) << c.name << " b=" << b;
      }
    }
  }
}

TEST(Block4x, AdversarialBlocks) {
  // The zero block has width 0 and an empty buffer; the other two need all 32 bits.
  Block zeros{}, ones, top;
  ones.fill(0xFFFF'FFFFu);
  top.fill(0x8000'0000u);
  for (const Block* v : {&zeros, &ones, &top}) {
    const uint8_t b = block4x::num_bits(*v);
    for (const Codec& c : CODECS) {
      std::vector<uint8_t> out(16 * b);
      c.pack(*v, b, out);
      EXPECT_EQ(out, model_pack(*v, b)) << c.name;
      Block back{};
      c.unpack(out, b, back);
      EXPECT_EQ(back, *v) << c.name;
    }
  }
}

TEST(Block4x, StrictlySortedRoundTripScalarEqualsSimd) {
  std::mt19937 rng(5);
  for (int b = 0; b <= 32; ++b) {
    const uint32_t start = rng();
    // With an initial value (the last doc of the previous block), and without one.
    for (std::optional<uint32_t> initial :
         {std::optional<uint32_t>(start), std::optional<uint32_t>()}) {
      const Block v = random_strict_block(b, initial.value_or(0xFFFF'FFFFu), rng);
      const uint8_t width = block4x::num_bits_strictly_sorted(initial, v);
      ASSERT_EQ(width, b);
      Block diffs;
      uint32_t prev = initial.value_or(0xFFFF'FFFFu);
      for (size_t k = 0; k < BLOCK_LEN; ++k) {
        diffs[k] = v[k] - prev - 1;
        prev = v[k];
      }
      // Strict packing must give the same bytes as plain packing of the differences minus one.
      const auto expected = model_pack(diffs, b);
      for (const Codec& c : CODECS) {
        std::vector<uint8_t> out(16 * b);
        ASSERT_EQ(c.pack_strict(initial, v, width, out), 16u * b);
        ASSERT_EQ(out, expected) << c.name << " b=" << b;
        Block back{};
        c.unpack_strict(initial, out, width, back);
        ASSERT_EQ(back, v) << c.name << " b=" << b;
      }
    }
  }
}

TEST(Block4x, SortedModeReadsDifferences) {
  // Sorted blocks are only read: build one from plain differences and check the running sums.
  std::mt19937 rng(8);
  for (int b : {0, 1, 5, 17, 32}) {
    const Block diffs = random_block(b, rng);
    std::vector<uint8_t> bytes(16 * b);
    block4x::scalar::pack(diffs, static_cast<uint8_t>(b), bytes);
    Block expected;
    uint32_t acc = 1000;
    // The first output is already 1000 + diffs[0], not 1000. At width 32 the sums wrap.
    for (size_t k = 0; k < BLOCK_LEN; ++k) expected[k] = acc += diffs[k];
    for (const Codec& c : CODECS) {
      Block back{};
      c.unpack_sorted(1000, bytes, static_cast<uint8_t>(b), back);
      EXPECT_EQ(back, expected) << c.name << " b=" << b;
    }
  }
}

TEST(Block4x, ShortBuffersAndWideWidthsAreAssertions) {
  Block v{};
  // Width 1 needs 16 bytes, so this is one byte short.
  std::vector<uint8_t> small(15);
  Block out{};
  for (const Codec& c : CODECS) {
    EXPECT_THROW(c.pack(v, 1, small), kestrow::AssertionFailure) << c.name;
    EXPECT_THROW(c.unpack(small, 1, out), kestrow::AssertionFailure) << c.name;
    // Width 33 would need 528 bytes and this holds 640, so only the width can cause the failure.
    std::vector<uint8_t> big(16 * 40);
    EXPECT_THROW(c.pack(v, 33, big), kestrow::AssertionFailure) << c.name;
  }
}

TEST(Block1x, RunMatchesBitStreamOrder) {
  std::mt19937 rng(2);
  for (int b = 0; b <= 32; ++b) {
    std::array<uint32_t, 32> v;
    const uint32_t mask = b == 32 ? ~0u : (1u << b) - 1;
    // No top bit is forced here, since the width is passed in and never measured.
    for (auto& x : v) x = rng() & mask;
    std::vector<uint8_t> bytes(4 * b);
    ASSERT_EQ(block1x::pack(v, static_cast<uint8_t>(b), bytes), 4u * b);
    // Bit k·b + j of the run is bit j of value k, least significant first.
    for (int k = 0; k < 32; ++k) {
      for (int j = 0; j < b; ++j) {
        const int pos = k * b + j;
        // At b = 5, bit j = 2 of value k = 3 is at pos 17, which is bit 1 of byte 2.
        ASSERT_EQ((bytes[pos / 8] >> (pos % 8)) & 1, (v[k] >> j) & 1);
      }
    }
    std::array<uint32_t, 32> back{};
    ASSERT_EQ(block1x::unpack(bytes, static_cast<uint8_t>(b), back), 4u * b);
    ASSERT_EQ(back, v) << b;
  }
}

}  // namespace
}  // namespace kestrow_bitpacker
