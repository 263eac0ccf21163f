// Order-preserving conversions, the mappings, and typed views over codec readers and shared
// columns.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestrow_columnar/column_values/monotonic_column.h"
#include "kestrow_columnar/column_values/vec_column.h"
#include "kestrow_columnar/invalid_data.h"
#include "test_util.h"

namespace kestrow_columnar {
namespace {

using namespace kestrow_columnar::testing;
using kestrow_columnar::testing::serialize;
using kestrow_common::DateTime;
using monotonic_mapping::to_u64;
using monotonic_mapping::value_from_u64;

// Increasing values of T map to increasing stored integers and back to themselves.
template <typename T>
void expect_order_preserved(const std::vector<T>& increasing) {
  // Each value is checked against the one before it, so the list must be strictly increasing: a
  // repeated value fails the order check even if it converts back correctly.
  for (size_t i = 0; i < increasing.size(); ++i) {
    const uint64_t stored = to_u64(increasing[i]);
    const T back = value_from_u64<T>(stored);
    // Doubles are compared by their bits, because a NaN is not equal to itself and -0.0 equals
    // 0.0. A plain comparison would reject a correct NaN and miss a lost sign of zero.
    if constexpr (std::is_same_v<T, double>) {
      EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(increasing[i]));
    } else {
      EXPECT_EQ(back, increasing[i]);
    }
    if (i > 0) {
      EXPECT_LT(to_u64(increasing[i - 1]), stored) << "position " << i;
    }
  }
}

TEST(ColumnMappings, OrderPreservingConversions) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Negating the quiet NaN flips its sign bit. The sign places it at the opposite end of the
  // stored order from pos_nan, so the two are separate inputs.
  const double neg_nan = -std::numeric_limits<double>::quiet_NaN();
  const double pos_nan = std::numeric_limits<double>::quiet_NaN();
  expect_order_preserved<uint64_t>({0, 1, 1ull << 63, UINT64_MAX});
  expect_order_preserved<uint32_t>({0, 7, UINT32_MAX});
  expect_order_preserved<int64_t>({INT64_MIN, -1000, -1, 0, 1, INT64_MAX});
  expect_order_preserved<bool>({false, true});
  expect_order_preserved<DateTime>(
      {DateTime::from_timestamp_nanos(INT64_MIN), DateTime::from_timestamp_nanos(-5),
       DateTime::from_timestamp_nanos(0), DateTime::from_timestamp_nanos(1700000000000000000)});
  // NaNs with the sign bit below -inf, then negatives, -0.0 < +0.0, positives, inf, NaNs.
  expect_order_preserved<double>(
      {neg_nan, -inf, -1e300, -1.5, -0.0, 0.0, 1e-300, 2.5, inf, pos_nan});
  // Zero lands in the middle of the stored range, which leaves the lower half for negative values.
  // For doubles that half also includes -0.0, stored just below +0.0.
  EXPECT_EQ(to_u64(int64_t{0}), uint64_t{1} << 63);
  EXPECT_EQ(to_u64(0.0), uint64_t{1} << 63);
  // Stored integers wider than the type are not rejected: uint32_t keeps the low 32 bits, so 2^32
  // + 5 reads as 5, and bool takes a nonzero integer as true.
  EXPECT_EQ(value_from_u64<uint32_t>(0x1'0000'0005ull), 5u);
  EXPECT_TRUE(value_from_u64<bool>(2));
}

TEST(ColumnMappings, FloatToIntegerMapsSaturate) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct I64Case {
    double in;
    int64_t out;
  };
  // Fractions are cut toward zero (-2.7 gives -2) and NaN gives 0. 9223372036854775808.0 is 2^63,
  // one more than INT64_MAX, so it must saturate, while -2^63 is exactly INT64_MIN and needs no
  // clamping.
  for (const auto& c : std::vector<I64Case>{{2.7, 2},
                                            {-2.7, -2},
                                            {nan, 0},
                                            {-0.0, 0},
                                            {9.3e18, INT64_MAX},
                                            {9223372036854775808.0, INT64_MAX},
                                            {-9223372036854775808.0, INT64_MIN},
                                            {-1e300, INT64_MIN},
                                            {inf, INT64_MAX},
                                            {-inf, INT64_MIN}}) {
    EXPECT_EQ(MapI64ToF64::backward(c.in), c.out) << c.in;
  }
  struct U64Case {
    double in;
    uint64_t out;
  };
  // Negative input clamps to 0. 18446744073709549568 is 2^64 - 2048, the largest double below
  // 2^64, and must convert exactly; the next double, 2^64 itself, is the first to saturate.
  for (const auto& c : std::vector<U64Case>{{2.7, 2},
                                            {-1.5, 0},
                                            {nan, 0},
                                            {-inf, 0},
                                            {18446744073709549568.0, 18446744073709549568ull},
                                            {18446744073709551616.0, UINT64_MAX},
                                            {inf, UINT64_MAX}}) {
    EXPECT_EQ(MapU64ToF64::backward(c.in), c.out) << c.in;
  }
  EXPECT_EQ(MapI64ToF64::forward(INT64_MAX), 9223372036854775808.0);  // nearest, ties to even
  // The signed and unsigned maps keep the 64 bits and change only how they are read, so -1 and
  // UINT64_MAX turn into each other. Order therefore holds only among values on the same side of
  // 2^63.
  EXPECT_EQ(MapU64ToI64::forward(UINT64_MAX), -1);
  EXPECT_EQ(MapI64ToU64::forward(-1), UINT64_MAX);
  EXPECT_EQ(MapI64ToU64::backward(UINT64_MAX), -1);
}

TEST(ColumnMappings, TypedViewsOverCodecReaders) {
  // A bool view over a column that holds 2 reads true.
  {
    // Written as uint64_t and read as bool, so that a 2, which no bool would be stored as, reaches
    // the view.
    const auto col = load<bool>(serialize<uint64_t>({0, 2, 1}, {CodecType::Bitpacked}));
    ASSERT_TRUE(col);
    EXPECT_EQ(col->get_val(0), false);
    EXPECT_EQ(col->get_val(1), true);
    EXPECT_EQ(col->max_value(), true);
  }
  // f64: a range [+0.0, +0.0] does not match a stored -0.0.
  {
    const std::vector<double> values = {-0.0, 0.0, -1.0, 3.5};
    std::vector<uint64_t> stored;
    for (double v : values) stored.push_back(to_u64(v));
    // One codec at a time, so that each reader has to run the search itself.
    for (CodecType codec : {CodecType::Bitpacked, CodecType::BlockwiseLinear}) {
      const auto col = load<double>(serialize(stored, {codec}));
      ASSERT_TRUE(col);
      std::vector<uint32_t> rows;
      // Row 0 holds -0.0 and row 1 holds +0.0. Comparing as doubles would return both; comparing
      // the stored integers returns row 1 alone.
      col->get_row_ids_for_value_range({0.0, 0.0}, {0, 4}, rows);
      EXPECT_EQ(rows, std::vector<uint32_t>{1});
      rows.clear();
      // With -1.0 as the lower bound both zeros lie inside the range, so rows 0, 1 and 2 match and
      // only 3.5 is left out.
      col->get_row_ids_for_value_range({-1.0, 0.0}, {0, 4}, rows);
      EXPECT_EQ(rows, (std::vector<uint32_t>{0, 1, 2}));
      EXPECT_EQ(col->min_value(), -1.0);
      // The sign bit is tested because -0.0 == 0.0 would hold for either zero.
      EXPECT_TRUE(std::signbit(col->get_val(0)));
    }
  }
  // i64 and dates: negative values and ranges across zero, searched in stored space.
  {
    const std::vector<int64_t> values = {-5, 7, INT64_MIN, 0, -1, 12};
    std::vector<uint64_t> stored;
    for (int64_t v : values) stored.push_back(to_u64(v));
    const auto bytes = serialize(stored, {CodecType::Bitpacked, CodecType::BlockwiseLinear});
    const auto ints = load<int64_t>(bytes);
    ASSERT_TRUE(ints);
    std::vector<int64_t> got(values.size());
    ints->get_range(0, got);
    EXPECT_EQ(got, values);
    std::vector<uint32_t> rows;
    // Matches come back in row order, not value order: -5 in row 0, 0 in row 3 and -1 in row 4.
    ints->get_row_ids_for_value_range({-5, 0}, {0, 6}, rows);
    EXPECT_EQ(rows, (std::vector<uint32_t>{0, 3, 4}));
    // The same bytes serve as dates, since a DateTime is stored like the int64_t count of its
    // nanoseconds.
    const auto dates = load<DateTime>(bytes);
    ASSERT_TRUE(dates);
    EXPECT_EQ(dates->get_val(2), DateTime::from_timestamp_nanos(INT64_MIN));
    EXPECT_EQ(dates->min_value(), DateTime::from_timestamp_nanos(INT64_MIN));
  }
  // The view over a codec reader is recovered as its concrete type.
  const auto col = load<uint64_t>(serialize<uint64_t>({1, 2}, {CodecType::Bitpacked}));
  using View = MonotonicMappingColumn<BitpackedReader, MappingFromInternal<uint64_t>>;
  // downcast gives null unless the column has exactly the type asked for, as the VecColumn attempt
  // below shows. The pointer refers into col, which must outlive it.
  const auto* view = downcast<View>(*col);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->inner().stats().num_rows, 2u);
  EXPECT_EQ(downcast<VecColumn<uint64_t>>(*col), nullptr);
}

TEST(ColumnMappings, ViewsOverSharedColumns) {
  // Coercions of the columnar reader: u64 as i64 and f64, i64 as u64 and f64.
  auto u64s = std::make_shared<const VecColumn<uint64_t>>(
      VecColumn<uint64_t>::from_values({3, 10, uint64_t{1} << 60}));
  auto as_i64 =
      monotonic_map_column<MapU64ToI64>(std::shared_ptr<const ColumnValues<uint64_t>>(u64s));
  EXPECT_EQ(as_i64->get_val(2), int64_t{1} << 60);
  std::vector<uint32_t> rows;
  as_i64->get_row_ids_for_value_range({4, 100}, {0, 3}, rows);
  EXPECT_EQ(rows, std::vector<uint32_t>{1});
  auto as_f64 =
      monotonic_map_column<MapU64ToF64>(std::shared_ptr<const ColumnValues<uint64_t>>(u64s));
  // 2^60 is a power of two, so the double holds it exactly and equality is a fair check.
  EXPECT_EQ(as_f64->max_value(), 1152921504606846976.0);
  rows.clear();
  // Bounds 2.5 and 10.9 map back to 2 and 10.
  as_f64->get_row_ids_for_value_range({2.5, 10.9}, {0, 3}, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{0, 1}));

  auto i64s =
      std::make_shared<const VecColumn<int64_t>>(VecColumn<int64_t>::from_values({0, 5, 9}));
  auto as_u64 =
      monotonic_map_column<MapI64ToU64>(std::shared_ptr<const ColumnValues<int64_t>>(i64s));
  EXPECT_EQ(as_u64->get_val(1), 5u);
  auto i_as_f64 =
      monotonic_map_column<MapI64ToF64>(std::shared_ptr<const ColumnValues<int64_t>>(i64s));
  std::vector<std::optional<double>> opt(2);
  const std::vector<uint32_t> idx = {2, 0};
  // Each output slot takes the row named at the same position of idx, so rows 2 and 0 give 9 and
  // then 0. The output has one slot per index.
  i_as_f64->get_vals_opt(idx, opt);
  EXPECT_EQ(opt[0], 9.0);
  EXPECT_EQ(opt[1], 0.0);
  // Stored integers of a typed column (as_u64_column of the columnar reader).
  auto stored = monotonic_map_column<StrictlyMonotonicMappingToInternal<int64_t>>(
      std::shared_ptr<const ColumnValues<int64_t>>(i64s));
  EXPECT_EQ(stored->get_val(0), uint64_t{1} << 63);
  auto it = stored->iter();
  EXPECT_EQ(it->next(), (uint64_t{1} << 63));
  EXPECT_EQ(it->next(), (uint64_t{1} << 63) + 5);
}

TEST(ColumnMappings, VecColumn) {
  const auto col = VecColumn<uint64_t>::from_values({5, 1, 9, 1});
  EXPECT_EQ(col.min_value(), 1u);
  EXPECT_EQ(col.max_value(), 9u);
  std::vector<uint64_t> range(2);
  // The length of the output sets how many rows are read: two slots from row 1 give rows 1 and 2.
  col.get_range(1, range);
  EXPECT_EQ(range, (std::vector<uint64_t>{1, 9}));
  std::vector<uint32_t> rows = {77};  // appended to
  // The row range may run past the end, so 100 acts as 4. Row 0 holds 5, which fits the value
  // bounds, but lies before the first row searched.
  col.get_row_ids_for_value_range({1, 5}, {1, 100}, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{77, 1, 3}));
  // Row 4 is one past the last. Unlike the range search, a single read does not clamp; it throws.
  EXPECT_THROW((void)col.get_val(4), kestrow::AssertionFailure);
  EXPECT_EQ(InvalidData{}.to_string(), "InvalidData");
}

}  // namespace
}  // namespace kestrow_columnar
