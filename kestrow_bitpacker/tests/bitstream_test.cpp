/*
 * Tests the bit stream by packing values with BitPacker and reading them back with BitUnpacker.
 * Expected results come from hand-written bytes, from the values that were packed, or from a plain
 * linear search over them. Random inputs use fixed seeds, so a failing case repeats. Further cases
 * cover the end of the stream, rejected widths, offsets beyond 32 bits and a writer that reports
 * errors.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>
#include <vector>

#include "kestrow_bitpacker/bitpacker.h"
#include "kestrow_common/assert.h"

namespace kestrow_bitpacker {
namespace {

// The packer holds back bits until a 64-bit word is full, so the stream is complete only after
// close.
std::vector<uint8_t> pack_all(const std::vector<uint64_t>& values, uint8_t width) {
  std::vector<uint8_t> out;
  BitPacker packer;
  for (uint64_t v : values) packer.write(v, width, out);
  packer.close(out);
  return out;
}

// Values of exactly the given packed width (the largest has its top bit set).
std::vector<uint64_t> random_values(size_t n, uint8_t width, std::mt19937_64& rng) {
  std::vector<uint64_t> v(n);
  const uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
  for (auto& x : v) x = rng() & mask;
  // Forces the top bit in one value, so the set really needs the full width even when the random
  // draws are small.
  if (width != 0 && n != 0) v[n / 2] |= 1ull << (width - 1);
  return v;
}

// The result jumps from 56 to 64, because BitUnpacker accepts no width in between.
TEST(ComputeNumBits, Table) {
  const std::pair<uint64_t, uint8_t> cases[] = {
      {0, 0},           {1, 1},
      {2, 2},           {255, 8},
      {256, 9},         {(1ull << 56) - 1, 56},
      {1ull << 56, 64}, {(1ull << 63) + 5, 64},
      {~0ull, 64},
  };
  for (auto [value, bits] : cases) EXPECT_EQ(compute_num_bits(value), bits) << value;
}

// The width 3 case packs 5 and 7 as 5 + (7 << 6) = 0x1C5, low byte first. At width 9, 18 bits
// round up to 3 bytes. At width 60, the low half of 0xAB ends the first word and the high half
// starts the next.
TEST(BitStream, GoldenBytes) {
  struct Case {
    std::vector<uint64_t> values;
    uint8_t width;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {{1, 2, 3}, 2, {0x39}},  // 01 | 10 << 2 | 11 << 4
      {{5, 0, 7}, 3, {0xC5, 0x01}},
      {{0x0102030405060708ull}, 64, {8, 7, 6, 5, 4, 3, 2, 1}},
      {{0xFF, 0x1}, 9, {0xFF, 0x02, 0x00}},
      {{1, 1, 1}, 0, {}},  // nothing for width 0 (values ignored)
      {{}, 7, {}},
      // 8 values of 8 bits: one whole word, nothing pending
      {{1, 2, 3, 4, 5, 6, 7, 8}, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      // a value straddling the 64-bit accumulator: 60 bits then 8 bits
      {{0, 0xAB}, 60, {0, 0, 0, 0, 0, 0, 0, 0xB0, 0x0A, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    BitPacker packer;
    for (uint64_t v : c.values) packer.write(v, c.width, out);
    packer.close(out);
    EXPECT_EQ(out, c.bytes) << "width " << int{c.width};
  }
}

TEST(BitStream, RoundTripEveryWidth) {
  std::mt19937_64 rng(42);
  for (int w = 0; w <= 64; ++w) {
    // BitUnpacker rejects these widths.
    if (w > 56 && w < 64) continue;
    const auto width = static_cast<uint8_t>(w);
    // 1 and 7 values leave a partial last byte at widths not divisible by 8, while 8 values end on
    // a byte boundary at every width.
    for (size_t n : {1u, 7u, 8u, 63u, 1000u}) {
      const auto values = random_values(n, width, rng);
      const auto bytes = pack_all(values, width);
      ASSERT_EQ(bytes.size(), (n * w + 7) / 8) << w;
      const BitUnpacker unpacker(width);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(unpacker.get(static_cast<uint32_t>(i), bytes), values[i])
            << "w=" << w << " i=" << i;
      }
    }
  }
}

TEST(BitStream, AdversarialValueSets) {
  const std::vector<std::pair<std::vector<uint64_t>, uint8_t>> sets = {
      {std::vector<uint64_t>(100, 0), 0},
      {std::vector<uint64_t>(100, ~0ull), 64},
      {{~0ull, 0, ~0ull, 1, (1ull << 56)}, 64},
      {std::vector<uint64_t>(77, (1ull << 56) - 1), 56},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 4},
  };
  for (const auto& [values, width] : sets) {
    uint64_t max = 0;
    for (uint64_t v : values) max = std::max(max, v);
    // Confirms that the width listed with each set is the one its largest value calls for; 12
    // needs 4 bits.
    ASSERT_EQ(compute_num_bits(max), width);
    const auto bytes = pack_all(values, width);
    const BitUnpacker unpacker(width);
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(unpacker.get(i, bytes), values[i]);
  }
}

// A width of 0 takes no bits, so even an index of four billion needs no stream behind it.
TEST(BitUnpacker, WidthZeroReadsZeroWithoutData) {
  const BitUnpacker unpacker(0);
  EXPECT_EQ(unpacker.mask(), 0u);
  EXPECT_EQ(unpacker.get(0, std::span<const uint8_t>{}), 0u);
  EXPECT_EQ(unpacker.get(4'000'000'000u, std::span<const uint8_t>{}), 0u);
}

TEST(BitUnpacker, TailOfStreamReadsStoredValues) {
  // 5 values of 13 bits: 9 bytes, so the last reads cannot take a full 8-byte word.
  const std::vector<uint64_t> values{8191, 1, 4096, 77, 8190};
  const auto bytes = pack_all(values, 13);
  ASSERT_EQ(bytes.size(), 9u);
  const BitUnpacker unpacker(13);
  // The last value starts at bit 52, in byte 6, where just 3 bytes remain.
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(unpacker.get(i, bytes), values[i]);
  // An exact-length sub-span (no slack after the data) still reads correctly.
  const std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  EXPECT_EQ(unpacker.get(4, std::span<const uint8_t>(copy.data(), copy.size())), 8190u);
}

TEST(BitUnpacker, InvalidWidthIsAssertion) {
  for (int w : {57, 63, 65, 255}) {
    try {
      BitUnpacker unpacker(static_cast<uint8_t>(w));
      // Reached only if the constructor fails to throw.
      FAIL() << w;
    } catch (const kestrow::AssertionFailure& e) {
      EXPECT_EQ(e.text(), "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
    }
  }
  EXPECT_EQ(BitUnpacker(64).mask(), ~0ull);
  EXPECT_EQ(BitUnpacker(56).mask(), (1ull << 56) - 1);
}

TEST(BitUnpacker, BitOffsetsBeyond32Bits) {
  // A 64-bit column of more than 2^26 values: bit offsets pass 2^32. The stream is a sparse
  // mapping, so only the pages actually written take memory.
  const size_t n = 67'108'864 + 1000;
  const size_t len = n * 8;
  void* mem = mmap(nullptr, len, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* bytes = static_cast<uint8_t*>(mem);
  // Index 67'108'864 times 64 bits is exactly 2^32, so an offset kept in 32 bits would wrap to 0
  // and return the first value.
  const std::vector<size_t> probes{0, 1, 67'108'863, 67'108'864, 67'108'865, n - 1};
  for (size_t idx : probes) {
    // Mixing in the index gives every probe a different value, so a read from the wrong place
    // shows up.
    const uint64_t v = 0x9E3779B97F4A7C15ull ^ idx;
    // Copies in host byte order, which matches the stream on a little-endian machine.
    std::memcpy(bytes + idx * 8, &v, 8);
  }
  const BitUnpacker unpacker(64);
  const std::span<const uint8_t> data(bytes, len);
  for (size_t idx : probes) {
    if (idx >= n) continue;
    EXPECT_EQ(unpacker.get(static_cast<uint32_t>(idx), data), 0x9E3779B97F4A7C15ull ^ idx) << idx;
  }
  munmap(mem, len);
}

// The reference for the range search: value bounds are inclusive, the index range excludes its
// end, and ids come out in ascending order.
std::vector<uint32_t> brute_force_range(const std::vector<uint64_t>& values, uint64_t low,
                                        uint64_t high, uint32_t start, uint32_t end) {
  std::vector<uint32_t> ids;
  for (uint32_t i = start; i < end; ++i) {
    if (low <= values[i] && values[i] <= high) ids.push_back(i);
  }
  return ids;
}

TEST(BitUnpacker, ValueRangeMatchesBruteForce) {
  std::mt19937_64 rng(3);
  for (int w : {0, 1, 3, 7, 8, 13, 31, 32, 33, 47, 56, 64}) {
    const auto width = static_cast<uint8_t>(w);
    const size_t n = 300;
    const auto values = random_values(n, width, rng);
    const auto bytes = pack_all(values, width);
    const BitUnpacker unpacker(width);
    std::vector<uint32_t> out{123, 456};  // replaced, not appended to
    // The ranges sit around the batch limits. From 3 the ramp ends at 8, so [3, 40) holds exactly
    // one run of 32, while [3, 39) is one short and is read value by value. [16, 297) has ramp, 8
    // runs and a tail of 17.
    const std::pair<uint32_t, uint32_t> index_ranges[] = {{0, 300},   {0, 0},  {5, 6},  {8, 300},
                                                          {3, 40},    {3, 39}, {1, 33}, {16, 297},
                                                          {299, 300}, {7, 200}};
    for (auto [start, end] : index_ranges) {
      for (int q = 0; q < 4; ++q) {
        // Bounds are drawn from the stored values, so the inclusive ends are hit exactly. They may
        // come from outside the index range, so an empty result is possible.
        uint64_t a = values[rng() % n], b = values[rng() % n];
        if (a > b) std::swap(a, b);
        unpacker.get_ids_for_value_range(a, b, start, end, bytes, out);
        ASSERT_EQ(out, brute_force_range(values, a, b, start, end))
            << "w=" << w << " [" << start << "," << end << ") [" << a << "," << b << "]";
      }
    }
  }
}

TEST(BitUnpacker, ValueRangeBoundsAboveU32) {
  const std::vector<uint64_t> values{0, 0xFFFF'FFFFull, 5, 0xFFFF'FFFEull};
  const auto bytes = pack_all(values, 32);
  const BitUnpacker unpacker(32);
  std::vector<uint32_t> out;
  // The low 32 bits of this bound are 0; cutting it to 32 bits would match all four values.
  unpacker.get_ids_for_value_range(0x1'0000'0000ull, ~0ull, 0, 4, bytes, out);
  EXPECT_TRUE(out.empty());
  // Here the upper bound has to be clamped to 2^32 - 1, which keeps the value at index 1.
  unpacker.get_ids_for_value_range(0xFFFF'FFFEull, ~0ull, 0, 4, bytes, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 3}));
}

TEST(BitUnpacker, ValueRangeOutOfBoundsIsAssertion) {
  const auto bytes = pack_all(std::vector<uint64_t>(40, 3), 2);  // 10 bytes
  const BitUnpacker unpacker(2);
  std::vector<uint32_t> out;
  // 40 values of 2 bits use the 10 bytes to the last bit.
  unpacker.get_ids_for_value_range(0, 3, 0, 40, bytes, out);
  EXPECT_EQ(out.size(), 40u);
  try {
    // One more value makes 82 bits, which need an 11th byte.
    unpacker.get_ids_for_value_range(0, 3, 0, 41, bytes, out);
    FAIL();
  } catch (const kestrow::AssertionFailure& e) {
    EXPECT_EQ(e.text(), "Requested index is out of bounds.");
  }
}

// A sink that takes bytes until a budget is used up. A write that would exceed it is refused whole
// and leaves the count unchanged.
struct FailingWriter {
  size_t accepted = 0;
  size_t fail_after;
  kestrow_common::IoResult<void> write_all(std::span<const uint8_t> b) {
    if (accepted + b.size() > fail_after) {
      return std::unexpected(
          kestrow_common::IoError::make(kestrow_common::IoErrorKind::Other, "disk full"));
    }
    accepted += b.size();
    return {};
  }
};

TEST(BitPacker, WriterErrorsAreReturned) {
  FailingWriter w{.fail_after = 8};
  BitPacker packer;
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(packer.write(0xFF, 8, w).has_value());  // first word accepted
  // These seven values stay pending inside the packer, so the exhausted writer is not called yet.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(packer.write(1, 8, w).has_value());
  auto r = packer.write(1, 8, w);  // completes the second word
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "disk full");
  FailingWriter w2{.fail_after = 0};
  BitPacker p2;
  ASSERT_TRUE(p2.write(3, 2, w2).has_value());
  // The two pending bits first reach the writer in close, so the error appears there and not in
  // write.
  EXPECT_FALSE(p2.close(w2).has_value());
  BitPacker p3;
  EXPECT_TRUE(p3.close(w2).has_value());  // nothing pending, nothing written
}

}  // namespace
}  // namespace kestrow_bitpacker
