// The u64 codecs: the codec choice and its goldens, round trips of adversarial value sets through
// every codec, value-range search, and damaged payloads.
#include <gtest/gtest.h>

#include <random>

#include "kestrow_common/assert.h"
#include "test_util.h"

namespace kestrow_columnar {
namespace {

using namespace kestrow_columnar::testing;

constexpr uint64_t MAX = UINT64_MAX;
using Bytes = std::vector<uint8_t>;

// Gives the payload size an estimator predicts. The estimator and the stats see the same values,
// and finalize has to come before estimate; value() throws if the codec does not apply.
template <typename E>
uint64_t estimate_of(const std::vector<uint64_t>& values) {
  E est;
  StatsCollector stats;
  for (uint64_t v : values) {
    stats.collect(v);
    est.collect(v);
  }
  est.finalize();
  return est.estimate(stats.stats()).value();
}

TEST(ColumnCodecs, GoldenPayloads) {
  const std::vector<CodecType> value_codecs = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
  EXPECT_EQ(serialize<uint64_t>({}, value_codecs), (Bytes{0x00, 0x80, 0x81, 0x80, 0x80}));
  // The estimates leave out the leading code byte: the payload above has 5 bytes and the estimate
  // is 4. Blockwise linear would need 8, so bitpacked is chosen.
  EXPECT_EQ(estimate_of<BitpackedCodecEstimator>({}), 4u);
  EXPECT_EQ(estimate_of<BlockwiseLinearEstimator>({}), 8u);
  EXPECT_EQ(serialize<uint64_t>({10, 20, 30}, value_codecs),
            (Bytes{0x00, 0x8a, 0x8a, 0x82, 0x83, 0x24}));
  // Again one less than the 6 bytes written, and below the 15 of blockwise linear.
  EXPECT_EQ(estimate_of<BitpackedCodecEstimator>({10, 20, 30}), 5u);
  EXPECT_EQ(estimate_of<BlockwiseLinearEstimator>({10, 20, 30}), 15u);
  // All values equal: width 0, the payload is the stats alone.
  EXPECT_EQ(serialize<uint64_t>({7, 7, 7}, value_codecs), (Bytes{0x00, 0x87, 0x81, 0x80, 0x83}));
  // Reads fixed bytes instead of freshly serialized ones, so a change made to writer and reader
  // alike would still show.
  auto col = load(Bytes{0x00, 0x87, 0x81, 0x80, 0x83});
  ASSERT_TRUE(col);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(col->get_val(i), 7u);
}

TEST(ColumnCodecs, StatsCollector) {
  struct Case {
    std::vector<uint64_t> values;
    ColumnStats stats;
  };
  // The stats are listed as gcd, minimum, maximum and row count. The gcd is that of the
  // differences from the first value: 15, 5, 35 differ by 10 and 20, which gives 10. Without a
  // nonzero difference it is 1, and with no values the bounds are 0.
  const std::vector<Case> cases = {
      {{}, {1, 0, 0, 0}},
      {{5}, {1, 5, 5, 1}},
      {{9, 9}, {1, 9, 9, 2}},
      {{15, 5, 35}, {10, 5, 35, 3}},  // differences from the first value, either side
      {{0, 6, 9}, {3, 0, 9, 3}},      // 6 then 9: gcd narrows to 3
      {{4, 6, 9, 100}, {1, 4, 100, 4}},
      {{MAX, 1}, {MAX - 1, 1, MAX, 2}},
      {{0, uint64_t{1} << 63, MAX - 1}, {2, 0, MAX - 1, 3}},
  };
  for (const Case& c : cases) {
    StatsCollector s;
    for (uint64_t v : c.values) s.collect(v);
    const ColumnStats got = s.stats();
    EXPECT_EQ(got.gcd, c.stats.gcd);
    EXPECT_EQ(got.min_value, c.stats.min_value);
    EXPECT_EQ(got.max_value, c.stats.max_value);
    EXPECT_EQ(got.num_rows, c.stats.num_rows);
  }
}

TEST(ColumnCodecs, LineTraining) {
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
    Line line;
    std::vector<uint64_t> residuals;
  };
  // A line is a slope with 32 fractional bits and an intercept, so 10 << 32 rises by 10 a step and
  // 10, 20, 30 leaves no residual. In the last case the line is flat at 90, the smallest value, so
  // that no residual falls below zero and wraps.
  const std::vector<Case> cases = {
      {"one value: no line", {42}, {0, 0}, {42}},
      {"increasing", {10, 20, 30}, {uint64_t{10} << 32, 10}, {0, 0, 0}},
      // slope = complement of 10 << 32, so line(i) = 30 - 10i - 1 for i >= 1
      {"decreasing", {30, 20, 10}, {~(uint64_t{10} << 32), 30}, {0, 1, 1}},
      {"a jump of 2^32 or more has no slope",
       {0, uint64_t{1} << 33},
       {0, 0},
       {0, uint64_t{1} << 33}},
      {"the smallest residual above y_first - (2^32 - 1) is the intercept",
       {100, 90, 200, 100},
       {0, 90},
       {10, 0, 110, 10}},
  };
  for (const Case& c : cases) {
    const Line line = Line::train(c.values);
    EXPECT_EQ(line, c.line) << c.name;
    std::vector<uint64_t> residuals;
    for (size_t i = 0; i < c.values.size(); ++i) {
      // Unsigned subtraction wraps, so adding the line back restores the value even where the line
      // lies above it.
      residuals.push_back(c.values[i] - line.eval(static_cast<uint32_t>(i)));
    }
    EXPECT_EQ(residuals, c.residuals) << c.name;
  }
  // A negative slope evaluates through the arithmetic shift.
  EXPECT_EQ((Line{~uint64_t{0}, 100}).eval(1), 99u);
  EXPECT_EQ((Line{uint64_t{3} << 31, 0}).eval(3), 4u);  // 1.5 * 3 = 4.5 -> 4
}

TEST(ColumnCodecs, CodecChoiceEdges) {
  std::vector<uint64_t> steps;
  // 600 values are enough for the linear codec, which needs 512.
  for (uint64_t i = 0; i < 600; ++i) steps.push_back(1000 + 17 * i);
  // Start offsets of a multi-valued index growing by a constant step: linear at width 0.
  {
    const auto bytes = serialize(steps, {CodecType::Bitpacked, CodecType::Linear});
    ASSERT_EQ(bytes[0], 1);
    // The first byte is the codec's code; a reader is loaded from what follows it.
    auto reader = LinearReader::load(kestrow_common::OwnedBytes::from_vector(
        std::vector<uint8_t>(bytes.begin() + 1, bytes.end())));
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->num_bits(), 0u);
    // The terms are the code byte, the stats, the line and one byte for the width. At width 0 no
    // packed data follows, so the size does not depend on the 600 values themselves.
    EXPECT_EQ(bytes.size(), 1 + reader->stats().num_bytes() + reader->line().num_bytes() + 1);
    for (uint32_t i = 0; i < steps.size(); ++i) EXPECT_EQ(reader->get_val(i), steps[i]);
  }
  // Below 512 values the linear codec does not apply; on equal estimates bitpacked wins.
  const std::vector<uint64_t> few(steps.begin(), steps.begin() + 511);
  EXPECT_EQ(serialize(few, {CodecType::Bitpacked, CodecType::Linear})[0], 0);
  std::vector<uint8_t> out;
  SliceIterable<uint64_t> few_it(few);
  // With linear as the sole candidate no codec is left, and this has to come back as an error
  // value.
  auto r = serialize_u64_based_column_values(few_it, {CodecType::Linear}, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kestrow_common::IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().to_string(), "No available applicable codec.");
  EXPECT_EQ(serialize<uint64_t>({3, 3, 3}, {CodecType::Bitpacked, CodecType::BlockwiseLinear})[0],
            0);
  // An amplitude of 2^56 or more is packed at 64 bits: code, stats (min, gcd, a 9-byte
  // amplitude, rows), 3 x 8 bytes.
  const auto wide = serialize<uint64_t>({0, uint64_t{1} << 56, 1}, {CodecType::Bitpacked});
  EXPECT_EQ(wide.size(), 1 + (1 + 1 + 9 + 1) + 24u);
}

TEST(ColumnCodecs, BlockwiseBlockOf513Values) {
  std::vector<uint64_t> values;
  // Each value is a multiple of 5, and the second one is 5 itself, so the gcd is exactly 5.
  for (uint64_t i = 0; i < 512; ++i) values.push_back(5 * (i * i % 1000));
  values.push_back(5 * 77);  // the second block: one value
  const auto bytes = serialize(values, {CodecType::BlockwiseLinear});
  ASSERT_EQ(bytes[0], 2);
  auto reader = BlockwiseLinearReader::load(kestrow_common::OwnedBytes::from_vector(
      std::vector<uint8_t>(bytes.begin() + 1, bytes.end())));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->stats().gcd, 5u);
  const auto& blocks = reader->blocks();
  ASSERT_EQ(blocks.size(), 2u);
  // A block of one value gets no line, so its residual is the value divided by the gcd, 385 / 5 =
  // 77, which takes 7 bits.
  EXPECT_EQ(blocks[1].line, (Line{0, 0}));
  EXPECT_EQ(blocks[1].bit_unpacker.bit_width(), kestrow_bitpacker::compute_num_bits(77));
  // 512 values of w bits fill 512 * w / 8 = 64 * w bytes, and the second block's data starts right
  // behind them.
  EXPECT_EQ(blocks[1].data_start_offset, 64u * blocks[0].bit_unpacker.bit_width());
  for (uint32_t i = 0; i < values.size(); ++i) EXPECT_EQ(reader->get_val(i), values[i]) << i;
}

// Value sets that push each codec to its edges.
std::vector<std::pair<std::string, std::vector<uint64_t>>> adversarial_sets() {
  // The fixed seed gives the same sets in each run and in both tests that call this, so a failure
  // can be repeated.
  std::mt19937_64 rng(99);
  std::vector<std::pair<std::string, std::vector<uint64_t>>> sets;
  auto add = [&](std::string name, size_t n, auto gen) {
    std::vector<uint64_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(gen(i));
    sets.emplace_back(std::move(name) + " x" + std::to_string(n), std::move(v));
  };
  // The sizes lie around the block length of 512: one short of a block, exactly one, one value
  // into the second, and 1500 for two full blocks and a third of 476.
  for (size_t n : {1, 2, 511, 512, 513, 1500}) {
    add("all equal", n, [](size_t) { return uint64_t{123456789}; });
    // Cycles through 0, the largest value and 2^63, so from two values on the amplitude is the
    // whole 64-bit range.
    add("amplitude 2^63 and more", n, [](size_t i) {
      return i % 3 == 0 ? 0 : i % 3 == 1 ? MAX : uint64_t{1} << 63;
    });
    add("amplitude just 2^56", n, [](size_t i) { return (i % 2) << 56; });
    add("constant step", n, [](size_t i) { return 7 + 1000 * uint64_t{i}; });
    add("decreasing step", n, [](size_t i) { return MAX - 3 * uint64_t{i}; });
    add("random", n, [&](size_t) { return rng(); });
    // The differences are multiples of 24, so dividing by the gcd shrinks the numbers to be
    // packed.
    add("random small with gcd", n, [&](size_t) { return 1'000'000 + 24 * (rng() % 1000); });
    add("steps with noise", n, [&](size_t i) { return 50 * uint64_t{i} + rng() % 7; });
    // Modulo 11 adds 0 to 10: the value reaches the maximum at 5, and from 6 to 10 it wraps to 0
    // through 4.
    add("wrapping around 2^64", n, [&](size_t i) { return MAX - 5 + i % 11; });
  }
  return sets;
}

TEST(ColumnCodecs, AdversarialRoundTrips) {
  const std::vector<std::vector<CodecType>> lists = {
      {CodecType::Bitpacked},
      {CodecType::Linear},
      {CodecType::BlockwiseLinear},
      {CodecType::Bitpacked, CodecType::BlockwiseLinear},
      {CodecType::Bitpacked, CodecType::Linear},
  };
  for (const auto& [name, values] : adversarial_sets()) {
    for (const auto& codecs : lists) {
      // Linear alone refuses fewer than 512 values. The other lists hold a codec that takes any
      // size, so they run on each set.
      if (codecs == std::vector<CodecType>{CodecType::Linear} && values.size() < 512) continue;
      const auto bytes = serialize(values, codecs);
      // With a single candidate the code byte is known; with two, the choice depends on the
      // estimates and is not checked here.
      if (codecs.size() == 1) {
        ASSERT_EQ(bytes[0], static_cast<uint8_t>(codecs[0])) << name;
      }
      const auto col = load(bytes);
      ASSERT_TRUE(col) << name;
      ASSERT_EQ(col->num_vals(), values.size()) << name;
      EXPECT_EQ(col->min_value(), *std::min_element(values.begin(), values.end())) << name;
      EXPECT_EQ(col->max_value(), *std::max_element(values.begin(), values.end())) << name;
      std::vector<uint64_t> got(values.size());
      // The same values are read by range, by iterator and by index list, since a codec may
      // implement each way separately.
      col->get_range(0, got);
      ASSERT_EQ(got, values) << name << " codec " << int(bytes[0]);
      auto it = col->iter();
      for (uint64_t v : values) ASSERT_EQ(it->next(), v) << name;
      EXPECT_EQ(it->next(), std::nullopt);
      // The positions jump to the last row, go back to the first and repeat, so get_vals cannot
      // count on ascending or distinct indexes.
      std::vector<uint32_t> idx = {0, static_cast<uint32_t>(values.size() - 1), 0, 0, 0};
      std::vector<uint64_t> picked(idx.size());
      col->get_vals(idx, picked);
      EXPECT_EQ(picked[1], values.back()) << name;
    }
  }
}

TEST(ColumnCodecs, ValueRangeSearch) {
  for (const auto& [name, values] : adversarial_sets()) {
    for (CodecType codec : {CodecType::Bitpacked, CodecType::Linear, CodecType::BlockwiseLinear}) {
      if (codec == CodecType::Linear && values.size() < 512) continue;
      const auto col = load(serialize(values, {codec}));
      ASSERT_TRUE(col);
      // Bounds picked from the sorted values occur in the column, which puts the range ends right
      // on stored values.
      std::vector<uint64_t> sorted = values;
      std::sort(sorted.begin(), sorted.end());
      const uint32_t n = static_cast<uint32_t>(values.size());
      // Both ends of a range are inclusive. Where the middle value is the largest u64, adding 1
      // wraps to 0, so the pair marked empty spans the whole domain; the expected rows are
      // computed from the same bounds and still hold.
      const std::vector<ValueRange<uint64_t>> ranges = {
          {sorted[n / 3], sorted[2 * n / 3]},
          {0, MAX},
          {sorted[0], sorted[0]},
          {sorted[n - 1], MAX},
          {sorted[n / 2] + 1, sorted[n / 2]},  // empty
          {sorted[n / 2], sorted[n / 2] + 1}};
      for (const auto& range : ranges) {
        // The last row range ends 50 past the column and, for sets of one or two values, also
        // starts past it. The column has to cut it to its own rows, as the loop below does with
        // std::min.
        for (RowRange rows : {RowRange{0, n}, RowRange{n / 4, n / 2 + 1}, RowRange{3, n + 50}}) {
          std::vector<uint32_t> expected;
          for (uint32_t p = rows.start; p < std::min(rows.end, n); ++p) {
            // Plain comparison of each value, independent of the codec. Positions are collected in
            // ascending order, and the column has to return them in that order too.
            if (range.low <= values[p] && values[p] <= range.high) expected.push_back(p);
          }
          std::vector<uint32_t> got;
          col->get_row_ids_for_value_range(range, rows, got);
          ASSERT_EQ(got, expected) << name << " codec " << int(codec) << " [" << range.low << ", "
                                   << range.high << "] rows " << rows.start << ".." << rows.end;
        }
      }
    }
  }
}

TEST(ColumnCodecs, U32StartOffsets) {
  std::vector<uint32_t> offsets;
  // The offsets grow by about 3 a step with an extra 1 at multiples of 5: 1, 3, 6, 9, 12, 16, 18.
  // They are close to a line without lying on it, and 701 of them are enough for the linear codec.
  for (uint32_t i = 0; i <= 700; ++i) offsets.push_back(3 * i + (i % 5 == 0 ? 1 : 0));
  const auto bytes = serialize<uint32_t>(offsets, {CodecType::Bitpacked, CodecType::Linear});
  const auto col = load<uint32_t>(bytes);
  ASSERT_TRUE(col);
  for (uint32_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(col->get_val(i), offsets[i]);
  // The offsets increase throughout, so the last one, 3 * 700 + 1 = 2101, is also the maximum.
  EXPECT_EQ(col->max_value(), offsets.back());
}

TEST(ColumnCodecs, LoadErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    kestrow_common::IoErrorKind kind;
    std::string message;
  };
  using K = kestrow_common::IoErrorKind;
  // An empty message leaves the text unchecked for that case; the error kind is compared in each.
  const std::vector<Case> cases = {
      {"no code byte", {}, K::InvalidData, "Failed to read codec type"},
      {"unknown code", (Bytes{0x03, 0x80, 0x81, 0x80, 0x80}), K::InvalidData,
       "Failed to read codec type"},
      {"gcd 0", (Bytes{0x00, 0x80, 0x80, 0x80, 0x80}), K::InvalidData, "GCD of 0 is forbidden"},
      {"stats cut inside a VInt", (Bytes{0x00, 0x80, 0x81, 0x00}), K::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"more than 2^32 - 1 rows",
       (Bytes{0x00, 0x80, 0x81, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x90}), K::InvalidData, ""},
      {"bitpacked data short", (Bytes{0x00, 0x80, 0x81, 0x83, 0x85, 0xff}), K::InvalidData, ""},
      {"linear without width byte", (Bytes{0x01, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80}),
       K::UnexpectedEof, "failed to fill whole buffer"},
      {"linear width 57", (Bytes{0x01, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80, 0x39}), K::InvalidData,
       "bit width 57 of a column is not readable"},
      {"linear data short", (Bytes{0x01, 0x80, 0x81, 0x80, 0x90, 0x80, 0x80, 0x08, 0x00}),
       K::InvalidData, ""},
      {"blockwise metadata length beyond",
       (Bytes{0x02, 0x80, 0x81, 0x80, 0x81, 0x05, 0x00, 0x00, 0x00}), K::InvalidData, ""},
      {"blockwise record cut", (Bytes{0x02, 0x80, 0x81, 0x80, 0x81, 0x80, 0x01, 0x00, 0x00, 0x00}),
       K::InvalidData, "Reach end of buffer while reading VInt"},
      {"blockwise width missing",
       (Bytes{0x02, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 0x02, 0x00, 0x00, 0x00}), K::UnexpectedEof,
       "failed to fill whole buffer"},
      {"blockwise width 60",
       (Bytes{0x02, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 0x3c, 0x03, 0x00, 0x00, 0x00}),
       K::InvalidData, ""},
      {"blockwise data short",
       (Bytes{0x02, 0x80, 0x81, 0x80, 0x81, 0x80, 0x80, 0x08, 0x03, 0x00, 0x00, 0x00}),
       K::InvalidData, ""},
  };
  for (const Case& c : cases) {
    auto col =
        load_u64_based_column_values<uint64_t>(kestrow_common::OwnedBytes::from_vector(c.bytes));
    // A bad payload has to come back as an error value; a load that succeeds ends the test here,
    // before error() is read.
    ASSERT_FALSE(col.has_value()) << c.name;
    EXPECT_EQ(col.error().kind, c.kind) << c.name << ": " << col.error().to_string();
    if (!c.message.empty()) {
      EXPECT_EQ(col.error().to_string(), c.message) << c.name;
    }
  }
}

TEST(ColumnCodecs, EveryTruncationIsAnError) {
  std::mt19937_64 rng(5);
  std::vector<uint64_t> values;
  // The values are multiples of 4 near a line, with noise of up to 32. 1100 of them fill two
  // blocks of 512 and part of a third, so cuts also fall between and inside blocks.
  for (int i = 0; i < 1100; ++i) values.push_back(4000 + 12 * i + 4 * (rng() % 9));
  for (CodecType codec : {CodecType::Bitpacked, CodecType::Linear, CodecType::BlockwiseLinear}) {
    const auto bytes = serialize(values, {codec});
    // The whole payload has to load first, or the failures below would prove nothing about the
    // cuts.
    ASSERT_TRUE(load(bytes));
    // Runs from the empty payload to one that lacks just its last byte.
    for (size_t len = 0; len < bytes.size(); ++len) {
      const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + len);
      auto col =
          load_u64_based_column_values<uint64_t>(kestrow_common::OwnedBytes::from_vector(cut));
      EXPECT_FALSE(col.has_value()) << "codec " << int(codec) << " cut at " << len;
    }
  }
}

TEST(ColumnCodecs, DamagedPayloadsNeverReadOutside) {
  std::vector<uint64_t> values;
  // 1030 values make two full blocks and a third of 6.
  for (int i = 0; i < 1030; ++i) values.push_back(77 + 3 * i * (i % 4));
  size_t loaded = 0;
  for (CodecType codec : {CodecType::Bitpacked, CodecType::Linear, CodecType::BlockwiseLinear}) {
    const auto bytes = serialize(values, {codec});
    for (size_t pos = 0; pos < bytes.size(); ++pos) {
      // Flips the whole byte, its lowest bit, or one high bit.
      for (uint8_t mask : {0xFF, 0x01, 0x40}) {
        auto damaged = bytes;
        damaged[pos] ^= mask;
        auto col = load_u64_based_column_values<uint64_t>(
            kestrow_common::OwnedBytes::from_vector(damaged));
        // Refusing the payload is a fine outcome; the reads below concern those that still load.
        if (!col) continue;
        ++loaded;
        // Every row a loaded column claims is readable, whatever the values.
        uint64_t sum = 0;
        for (uint32_t i = 0; i < (*col)->num_vals(); ++i) sum += (*col)->get_val(i);
        std::vector<uint32_t> rows;
        (*col)->get_row_ids_for_value_range({0, sum}, {0, (*col)->num_vals()}, rows);
        // sum may have wrapped and the values are damaged, so which rows match is unknown and just
        // their number can be checked.
        EXPECT_LE(rows.size(), (*col)->num_vals());
      }
    }
  }
  // Makes sure that some damaged payloads did load, as otherwise no read would have been tried.
  EXPECT_GT(loaded, 0u);
}

TEST(ColumnCodecs, BatchListsOfDifferentLengthsAssert) {
  const auto col = load(serialize<uint64_t>({1, 2, 3}, {CodecType::Bitpacked}));
  // Two indexes against room for three values: the lengths have to agree, and the mismatch must
  // raise an assertion, which reaches the test as an exception.
  std::vector<uint32_t> idx = {0, 1};
  std::vector<uint64_t> out(3);
  try {
    col->get_vals(idx, out);
    // Reached when get_vals returns normally, which would mean that the mismatch went unnoticed.
    ADD_FAILURE() << "no assertion";
  } catch (const kestrow::AssertionFailure& e) {
    EXPECT_EQ(e.text(), "assertion failed: indexes.len() == output.len()");
  }
}

}  // namespace
}  // namespace kestrow_columnar
