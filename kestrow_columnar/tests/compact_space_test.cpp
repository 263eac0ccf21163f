// The compact space of IPv6 columns: the blocks of the worked examples byte for byte, which gaps
// are left out, the value-range search at blank edges, the code view and its saturating bounds,
// round trips of clustered addresses, and damaged blocks.
#include <gtest/gtest.h>

#include <random>

#include "kestrow_columnar/column_values/monotonic_mapping.h"
#include "kestrow_columnar/column_values/u128_based/u128_based.h"
#include "kestrow_common/writer.h"

namespace kestrow_columnar {
namespace {

using namespace column_values;
using namespace column_values::u128_based;
using Bytes = std::vector<uint8_t>;
using kestrow_common::Ipv6Addr;

Bytes serialize(const std::vector<u128>& values) {
  kestrow_common::VecWriter out;
  SliceIterable<u128> it(values);
  EXPECT_TRUE(serialize_column_values_u128(it, out).has_value());
  return out.take();
}

CompactSpaceDecompressor open(const Bytes& bytes) {
  // The value count VInt (one byte in these tests) and the code byte come first.
  auto d = CompactSpaceDecompressor::open(
      kestrow_common::OwnedBytes::from_vector(Bytes(bytes.begin() + 2, bytes.end())));
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().to_string());
  return std::move(*d);
}

std::vector<RangeMapping> ranges_of(const std::vector<u128>& values) {
  auto it = SliceIterable<u128>(values).boxed_iter();
  return CompactSpaceCompressor::train_from(*it).params().compact_space.ranges();
}

TEST(CompactSpace, GoldenBlocks) {
  EXPECT_EQ(serialize({}), (Bytes{0x80, 0x01, 0,    0,    0,    0,    0,    0, 0, 0, 0x80,
                                  0x80, 0x80, 0x01, 0x81, 0x80, 0x80, 0x0F, 0, 0, 0}));
  EXPECT_EQ(serialize({10, 10}), (Bytes{0x82, 0x01, 0x03, 0,    0,    0,    0,    0,    0, 0, 0,
                                        0x8A, 0x8A, 0x82, 0x01, 0x81, 0x8A, 0x80, 0x0F, 0, 0, 0}));
  const CompactSpaceDecompressor d = open(serialize({10, 10}));
  EXPECT_EQ(d.num_vals(), 2u);
  EXPECT_EQ(d.get_val(0), u128{10});
  EXPECT_EQ(d.get_val(1), u128{10});
  EXPECT_EQ(d.compact_space().ranges(), (std::vector<RangeMapping>{{10, 10, 1}}));
}

TEST(CompactSpace, GapsLeftOutOnlyWhenTheyPay) {
  // Once each: the gap saves (20 - 2) x 2 = 36 bits, which does not beat its cost of 36.
  EXPECT_EQ(ranges_of({1, 1'000'000}), (std::vector<RangeMapping>{{1, 1'000'000, 1}}));
  EXPECT_EQ(open(serialize({1, 1'000'000})).params().num_bits, 20);
  // With 1 twice the gap saves 54 bits and is left out.
  EXPECT_EQ(ranges_of({1, 1, 1'000'000}),
            (std::vector<RangeMapping>{{1, 1, 1}, {1'000'000, 1'000'000, 2}}));
  EXPECT_EQ(open(serialize({1, 1, 1'000'000})).params().num_bits, 2);
  // 0 and MAX: no edge blank, and the gap between them must go for the codes to fit 32 bits.
  EXPECT_EQ(ranges_of({0, U128_MAX}),
            (std::vector<RangeMapping>{{0, 0, 1}, {U128_MAX, U128_MAX, 2}}));
  // Gaps of one or two missing values stay, however many values would profit.
  std::vector<u128> dense;
  for (int rep = 0; rep < 100; ++rep) {
    for (u128 v : {u128{100}, u128{102}, u128{105}}) dense.push_back(v);
  }
  EXPECT_EQ(ranges_of(dense), (std::vector<RangeMapping>{{100, 105, 1}}));
}

TEST(CompactSpace, ValueRangeSearchAtBlankEdges) {
  std::vector<u128> values;
  for (int rep = 0; rep < 50; ++rep) {
    values.push_back(1000);
    values.push_back(5'000'000);
  }
  const CompactSpaceDecompressor d = open(serialize(values));
  ASSERT_EQ(d.compact_space().ranges().size(), 2u);
  const auto search = [&](u128 lo, u128 hi) {
    std::vector<uint32_t> out = {777};
    d.get_row_ids_for_value_range({lo, hi}, {0, 100}, out);
    return out;
  };
  // Both bounds in the blank between the ranges: the list stays untouched.
  EXPECT_EQ(search(2000, 3000), (std::vector<uint32_t>{777}));
  EXPECT_EQ(search(3000, 2000), (std::vector<uint32_t>{777}));
  // A lower bound in a blank starts at the next range; an upper bound in one ends at the previous.
  const auto odd = search(2000, 6'000'000);
  ASSERT_EQ(odd.size(), 50u);
  EXPECT_EQ(odd.front(), 1u);
  const auto even = search(0, 2000);
  ASSERT_EQ(even.size(), 50u);
  EXPECT_EQ(even.front(), 0u);
  EXPECT_EQ(search(1000, 5'000'000).size(), 100u);
}

TEST(CompactSpace, CodeViewSaturatesAtTheEndsOfTheSpace) {
  const std::vector<u128> values = {7000, 7000, 7000, 900'000'000, 900'000'000};
  kestrow_common::VecWriter out;
  SliceIterable<u128> it(values);
  ASSERT_TRUE(serialize_column_values_u128(it, out).has_value());
  auto codes = open_u128_as_compact_u64(kestrow_common::OwnedBytes::from_vector(out.take()));
  ASSERT_TRUE(codes.has_value());
  const ColumnValues<uint64_t>& col = **codes;
  EXPECT_EQ(col.min_value(), 1u);
  EXPECT_EQ(col.max_value(), 2u);
  EXPECT_EQ(col.get_val(0), 1u);
  EXPECT_EQ(col.get_val(4), 2u);
  const auto search = [&](uint64_t lo, uint64_t hi) {
    std::vector<uint32_t> rows;
    col.get_row_ids_for_value_range({lo, hi}, {0, 5}, rows);
    return rows;
  };
  // Code 0 and codes past the amplitude (or past 32 bits) reach the nearest end of the space.
  EXPECT_EQ(search(0, 1), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(search(0, 1000), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(search(2, uint64_t{1} << 40), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(search(2, 1), (std::vector<uint32_t>{}));
}

TEST(CompactSpace, ClusteredAddressesRoundTrip) {
  std::mt19937_64 rng(24);
  for (int trial = 0; trial < 30; ++trial) {
    // A few clusters far apart in the 128-bit space, each of nearby addresses.
    std::vector<u128> centres;
    for (int c = 0; c < 1 + trial % 6; ++c) {
      centres.push_back((u128{rng()} << 64) | rng());
    }
    if (trial % 5 == 0) centres.push_back(0);
    if (trial % 7 == 0) centres.push_back(U128_MAX - 3);
    std::vector<Ipv6Addr> values;
    for (int i = 0; i < 200 + trial * 37; ++i) {
      const u128 v = centres[rng() % centres.size()] + rng() % (trial % 3 == 0 ? 4 : 5000);
      values.push_back(monotonic_mapping::value_from_u128<Ipv6Addr>(v));
    }
    kestrow_common::VecWriter out;
    SliceIterable<Ipv6Addr> it(values);
    ASSERT_TRUE(serialize_column_values_u128(it, out).has_value());
    auto col = open_u128_mapped(kestrow_common::OwnedBytes::from_vector(out.take()));
    ASSERT_TRUE(col.has_value()) << col.error().to_string();
    ASSERT_EQ((*col)->num_vals(), values.size());
    EXPECT_EQ((*col)->min_value(), *std::min_element(values.begin(), values.end()));
    EXPECT_EQ((*col)->max_value(), *std::max_element(values.begin(), values.end()));
    for (uint32_t i = 0; i < values.size(); ++i) ASSERT_EQ((*col)->get_val(i), values[i]) << i;
    // A range search agrees with a scan.
    Ipv6Addr lo = values[rng() % values.size()];
    Ipv6Addr hi = values[rng() % values.size()];
    if (hi < lo) std::swap(lo, hi);
    std::vector<uint32_t> found;
    (*col)->get_row_ids_for_value_range({lo, hi}, {3, static_cast<uint32_t>(values.size())}, found);
    std::vector<uint32_t> expected;
    for (uint32_t i = 3; i < values.size(); ++i) {
      if (lo <= values[i] && values[i] <= hi) expected.push_back(i);
    }
    EXPECT_EQ(found, expected);
  }
}

TEST(CompactSpace, DamagedBlocksAreErrors) {
  const Bytes good = serialize({10, 10, 4000, 9'000'000'000ull, 12});
  for (size_t len = 0; len < good.size(); ++len) {
    const Bytes cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(len));
    EXPECT_FALSE(open_u128_mapped(kestrow_common::OwnedBytes::from_vector(cut)).has_value()) << len;
    EXPECT_FALSE(
        open_u128_as_compact_u64(kestrow_common::OwnedBytes::from_vector(cut)).has_value());
  }
  struct Case {
    Bytes bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{}, "Reach end of buffer while reading VInt"},
      {{0x85}, "failed to fill whole buffer"},
      {{0x85, 0x02, 0, 0, 0, 0}, "Unknown code `2.`"},
      // A footer length of 3: shorter than the flags.
      {{0x80, 0x01, 1, 2, 3, 3, 0, 0, 0}, "failed to fill whole buffer"},
      // Flags, then a minimum whose VInt never ends.
      {{0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 9, 0, 0, 0},
       "Reach end of buffer while reading VInt"},
  };
  for (const Case& c : cases) {
    auto r = open_u128_mapped(kestrow_common::OwnedBytes::from_vector(c.bytes));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // A range list that does not hold the stored bounds cannot be read.
  Bytes bad_bounds = serialize({10, 10});
  bad_bounds[11] = 0x8B;  // minimum 11
  EXPECT_FALSE(open_u128_mapped(kestrow_common::OwnedBytes::from_vector(bad_bounds)).has_value());
}

}  // namespace
}  // namespace kestrow_columnar
