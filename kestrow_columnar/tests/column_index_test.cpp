// Column indexes: the optional index bytes at the sparse/dense switch and at block edges, rank and
// select against a plain list over random row sets, the multivalued window operations, and
// damaged bytes.
#include "kestrow_columnar/column_index/column_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "kestrow_common/writer.h"

namespace kestrow_columnar {
namespace {

using namespace column_index;
using Bytes = std::vector<uint8_t>;
using kestrow_common::OwnedBytes;

Bytes serialize_optional(const std::vector<uint32_t>& rows, uint32_t num_rows) {
  kestrow_common::VecWriter out;
  SliceIterable<uint32_t> it(rows);
  EXPECT_TRUE(serialize_optional_index(it, num_rows, out).has_value());
  return out.take();
}

OptionalIndex open_optional(const Bytes& bytes) {
  auto index = OptionalIndex::open(OwnedBytes::from_vector(bytes));
  EXPECT_TRUE(index.has_value()) << (index ? "" : index.error().to_string());
  return std::move(*index);
}

std::vector<uint32_t> rows_of(const OptionalIndex& index) {
  std::vector<uint32_t> out;
  auto it = index.iter_rows();
  while (auto r = it->next()) out.push_back(*r);
  return out;
}

uint16_t u16_at(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

TEST(OptionalIndex, NoValues) {
  const Bytes bytes = serialize_optional({}, 1000);
  EXPECT_EQ(bytes, (Bytes{0x68, 0x87, 0x00, 0x00}));  // VInt 1000, u16 0
  const OptionalIndex index = open_optional(bytes);
  EXPECT_EQ(index.num_docs(), 1000u);
  EXPECT_EQ(index.num_non_nulls(), 0u);
  for (uint32_t row : {0u, 500u, 999u, 5000u}) {
    EXPECT_EQ(index.rank(row), 0u);
    EXPECT_FALSE(index.rank_if_exists(row).has_value());
    EXPECT_EQ(ColumnIndex(open_optional(bytes)).value_row_ids(row).end, 0u);
  }
}

TEST(OptionalIndex, SparseDenseSwitchAndBlockEdges) {
  struct Case {
    uint32_t count;
    bool dense;
    size_t data_len;
  };
  for (const Case& c :
       {Case{5119, false, 10238}, Case{5120, true, 10240}, Case{65536, true, 10240}}) {
    // Every 12th row of block 0 (every row for the full block), nothing in block 1.
    std::vector<uint32_t> rows;
    const uint32_t step = c.count == 65536 ? 1 : 12;
    for (uint32_t i = 0; i < c.count; ++i) rows.push_back(i * step);
    const Bytes bytes = serialize_optional(rows, 2 * ELEMENTS_PER_BLOCK);
    // VInt 131072 takes 3 bytes; then the data, 4 metadata bytes and the block count.
    ASSERT_EQ(bytes.size(), 3 + c.data_len + 4 + 2);
    EXPECT_EQ(u16_at(bytes, bytes.size() - 2), 1);
    EXPECT_EQ(u16_at(bytes, bytes.size() - 6), 0);            // block number
    EXPECT_EQ(u16_at(bytes, bytes.size() - 4), c.count - 1);  // rows with a value - 1
    const OptionalIndex index = open_optional(bytes);
    EXPECT_EQ(index.block_metas()[0].dense, c.dense);
    EXPECT_EQ(rows_of(index), rows);
    EXPECT_EQ(index.rank(rows.back()), c.count - 1);
    EXPECT_EQ(index.rank(ELEMENTS_PER_BLOCK + 5), c.count);
  }
}

TEST(OptionalIndex, RanksAcrossBlocks) {
  // Rows 65,535 and 65,536 fall into blocks 0 and 1; a dense block 3 comes after empty block 2.
  std::vector<uint32_t> rows = {3, 65535, 65536, 65540};
  for (uint32_t i = 0; i < 6000; ++i) rows.push_back(3 * ELEMENTS_PER_BLOCK + 7 * i);
  const OptionalIndex index = open_optional(serialize_optional(rows, 4 * ELEMENTS_PER_BLOCK));
  ASSERT_EQ(index.block_metas().size(), 4u);
  EXPECT_EQ(index.block_metas()[2].non_null_rows_before_block, 4u);
  EXPECT_TRUE(index.block_metas()[3].dense);
  EXPECT_EQ(index.rank(65535), 1u);
  EXPECT_EQ(index.rank(65536), 2u);
  EXPECT_EQ(index.rank_if_exists(65540), std::optional<uint32_t>(3));
  EXPECT_FALSE(index.contains(65541));
  // A mini-block rank counts only earlier mini-blocks of its block.
  EXPECT_EQ(index.rank(3 * ELEMENTS_PER_BLOCK + 7 * 100), 4u + 100);
  EXPECT_EQ(index.rank(4 * ELEMENTS_PER_BLOCK), 6004u);
  EXPECT_EQ(index.rank(UINT32_MAX), 6004u);
  EXPECT_EQ(rows_of(index), rows);

  // select(0) passes over the empty blocks before the first value.
  const OptionalIndex late = open_optional(serialize_optional({200'000, 200'001}, 300'000));
  OptionalIndexSelectCursor cursor = late.select_cursor();
  EXPECT_EQ(cursor.select(0), 200'000u);
  EXPECT_EQ(cursor.select(1), 200'001u);
}

TEST(OptionalIndex, RandomRowSetsAgreeWithAList) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    const uint32_t num_rows = 1 + rng() % 300'000;
    // Densities from nearly empty to nearly full, so both block kinds appear.
    const double density = std::vector<double>{0.001, 0.05, 0.09, 0.5, 0.999}[trial % 5];
    std::bernoulli_distribution has(density);
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < num_rows; ++r) {
      if (has(rng)) rows.push_back(r);
    }
    const OptionalIndex index = open_optional(serialize_optional(rows, num_rows));
    ASSERT_EQ(index.num_non_nulls(), rows.size());
    ASSERT_EQ(rows_of(index), rows);
    for (int probe = 0; probe < 2000; ++probe) {
      const uint32_t row = rng() % (num_rows + 10);
      const auto it = std::lower_bound(rows.begin(), rows.end(), row);
      const auto expected_rank = static_cast<uint32_t>(it - rows.begin());
      const bool present = it != rows.end() && *it == row;
      ASSERT_EQ(index.rank(row), expected_rank) << row;
      ASSERT_EQ(index.contains(row), present) << row;
    }
    // Select over a sorted sample of ranks, in one cursor.
    std::set<uint32_t> ranks;
    for (int i = 0; i < 500 && !rows.empty(); ++i) ranks.insert(rng() % rows.size());
    OptionalIndexSelectCursor cursor = index.select_cursor();
    for (uint32_t r : ranks) ASSERT_EQ(cursor.select(r), rows[r]);
  }
}

// A dense block's mini-block ranks are what select and rank count from: a rank that is not the
// number of rows before its mini-block (a rank above the local rank made select clear bits about
// 2^32 times) is refused when the index is opened, as is a bit set that no longer agrees with the
// ranks after it or with the block's count.
TEST(OptionalIndex, DamagedDenseBlocksAreRefusedWhenOpened) {
  std::vector<uint32_t> rows;
  for (uint32_t i = 0; i < 5200; ++i) rows.push_back(12 * i + i % 5);
  rows.push_back(ELEMENTS_PER_BLOCK + 3);
  const Bytes good = serialize_optional(rows, 2 * ELEMENTS_PER_BLOCK);
  ASSERT_TRUE(open_optional(good).block_metas()[0].dense);
  ASSERT_EQ(rows_of(open_optional(good)), rows);
  // The dense block's data follows the 3-byte VInt of the row count; mini-block k is 10 bytes at
  // 10 k: the u64 bit set, then the u16 rank.
  const auto damaged = [&](const std::function<void(Bytes&)>& damage) {
    Bytes b = good;
    damage(b);
    return b;
  };
  const auto rank_at = [](size_t mini) { return 3 + 10 * mini + 8; };
  const std::pair<const char*, Bytes> cases[] = {
      {"a rank one above its count", damaged([&](Bytes& b) { b[rank_at(40)] += 1; })},
      {"a rank one below its count", damaged([&](Bytes& b) { b[rank_at(40)] -= 1; })},
      {"the first rank not 0", damaged([&](Bytes& b) { b[rank_at(0)] = 1; })},
      {"a rank's high byte", damaged([&](Bytes& b) { b[rank_at(700) + 1] ^= 0x80; })},
      {"every rank", damaged([&](Bytes& b) {
         for (size_t mini = 0; mini < NUM_MINI_BLOCKS; ++mini) b[rank_at(mini)] ^= 0x5A;
       })},
      {"a bit set before later ranks", damaged([&](Bytes& b) { b[3 + 10 * 7] ^= 0x10; })},
      {"a bit set of the last mini-block",
       damaged([&](Bytes& b) { b[3 + 10 * (NUM_MINI_BLOCKS - 1)] ^= 0x01; })},
  };
  for (const auto& [name, bytes] : cases) {
    auto index = OptionalIndex::open(OwnedBytes::from_vector(bytes));
    ASSERT_FALSE(index.has_value()) << name;
    EXPECT_EQ(index.error().kind, kestrow_common::IoErrorKind::InvalidData) << name;
    Bytes with_code = {1};  // the optional cardinality code
    with_code.insert(with_code.end(), bytes.begin(), bytes.end());
    auto column = open_column_index(OwnedBytes::from_vector(with_code));
    EXPECT_FALSE(column.has_value()) << name;
  }
}

TEST(ColumnIndex, MultivaluedStartOffsetBytes) {
  const auto bytes_of = [](const std::vector<uint32_t>& offsets) {
    kestrow_common::VecWriter out;
    SliceIterable<uint32_t> it(offsets);
    EXPECT_TRUE(serialize_column_index(SerializableColumnIndex::multivalued(it), out));
    return out.take();
  };
  // Rows with 2, 0 and 1 values: offsets 0, 2, 2, 3, bitpacked at 2 bits (min 0, gcd 1,
  // amplitude 3, 4 entries).
  EXPECT_EQ(bytes_of({0, 2, 2, 3}), (Bytes{0x02, 0x00, 0x80, 0x81, 0x83, 0x84, 0xE8}));
  // A constant step over 512 entries: the linear codec at width 0, no packed data.
  std::vector<uint32_t> steps;
  for (uint32_t i = 0; i <= 600; ++i) steps.push_back(3 * i);
  const Bytes linear = bytes_of(steps);
  ASSERT_GE(linear.size(), 2u);
  EXPECT_EQ(linear[1], 1);      // linear codec
  EXPECT_EQ(linear.back(), 0);  // width byte, nothing after it
  auto index = open_column_index(OwnedBytes::from_vector(linear));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->value_row_ids(599).start, 1797u);
  EXPECT_EQ(index->value_row_ids(599).end, 1800u);
}

TEST(ColumnIndex, MultivaluedWindows) {
  // Start offsets 0, 2, 2, 5 over 3 documents.
  const std::vector<uint32_t> offsets = {0, 2, 2, 5};
  kestrow_common::VecWriter out;
  SliceIterable<uint32_t> it(offsets);
  auto len = serialize_column_index(SerializableColumnIndex::multivalued(it), out);
  ASSERT_TRUE(len.has_value());
  EXPECT_EQ(*len, out.bytes().size());
  EXPECT_EQ(out.bytes()[0], 2);
  auto index = open_column_index(OwnedBytes::from_vector(out.take()));
  ASSERT_TRUE(index.has_value());
  struct Window {
    uint32_t start, end, row_start, row_end;
  };
  for (const Window& w : {Window{0, 1, 0, 2}, Window{0, 3, 0, 5}, Window{1, 2, 2, 5},
                          Window{2, 2, 2, 5}, Window{3, 9, 5, 5}}) {
    const RowRange r = index->docid_range_to_rowids(w.start, w.end);
    EXPECT_EQ(r.start, w.row_start) << w.start << ".." << w.end;
    EXPECT_EQ(r.end, w.row_end) << w.start << ".." << w.end;
  }
  std::vector<uint32_t> positions = {0, 1, 3, 4};
  index->select_batch_in_place(0, positions);
  EXPECT_EQ(positions, (std::vector<uint32_t>{0, 2}));
  EXPECT_FALSE(index->has_value(1));
  EXPECT_EQ(index->value_row_ids(2).start, 2u);
  EXPECT_EQ(index->value_row_ids(2).end, 5u);
}

TEST(ColumnIndex, OpenErrors) {
  auto full = open_column_index(OwnedBytes::from_vector({0}));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->get_cardinality(), Cardinality::Full);
  struct Case {
    Bytes bytes;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "Failed to deserialize column index. Empty buffer."},
           {{3}, "Invalid data"},
           {{1, 0x05, 0x00, 0x00}, "Reach end of buffer while reading VInt"},
       }) {
    auto r = open_column_index(OwnedBytes::from_vector(c.bytes));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // Damaged optional metadata: a block count whose metadata does not fit, blocks out of order or
  // beyond the rows, block data longer than the bytes, more values than rows.
  const std::vector<Bytes> damaged = {
      {1, 0x85},
      {1, 0x85, 0x05, 0x00},
      {1, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00},              // one value, no data for it
      {1, 0x85, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00},  // block 1 of a 5-row index
      {1, 0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00},  // 4 values, 3 rows
  };
  for (const Bytes& b : damaged) {
    auto r = open_column_index(OwnedBytes::from_vector(b));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, kestrow_common::IoErrorKind::InvalidData);
  }
  // Every cut of a valid two-block index fails or reads only what it holds.
  kestrow_common::VecWriter out;
  const std::vector<uint32_t> rows = {1, 2, 70'000, 70'004};
  SliceIterable<uint32_t> it(rows);
  ASSERT_TRUE(serialize_column_index(SerializableColumnIndex::optional(it, 80'000), out));
  const Bytes good = out.take();
  for (size_t len = 0; len < good.size(); ++len) {
    auto r = open_column_index(OwnedBytes::from_vector(Bytes(good.begin(), good.begin() + len)));
    if (r) {
      for (uint32_t row = 0; row < 80'000; row += 997) (void)r->value_row_ids(row);
    }
  }
}

}  // namespace
}  // namespace kestrow_columnar
