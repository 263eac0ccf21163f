// Byte goldens of the table format and the writer's block decisions.
#include <gtest/gtest.h>

#include <random>

#include "kestrow_common/assert.h"
#include "kestrow_fst/fst.h"
#include "test_util.h"

namespace kestrow_sstable {
namespace {

using namespace kestrow_sstable::testing;

std::vector<uint8_t> v(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The footer is 28 bytes, little-endian, so the tests find its fields from the end of a table: the
// FST length at size - 28, the index offset at size - 20, the term count at size - 12 and the
// version, here 3, at size - 4.
std::vector<uint8_t> tail(uint64_t fst_len, uint64_t index_offset, uint64_t num_terms) {
  std::vector<uint8_t> out;
  append_u64(out, fst_len);
  append_u64(out, index_offset);
  append_u64(out, num_terms);
  append_u32(out, 3);
  return out;
}

// The content of the first block of a table, which must be stored raw.
std::vector<uint8_t> first_block_content(const std::vector<uint8_t>& table) {
  // The length field counts the flag byte and the content but not itself. With a length of 7 the
  // flag is byte 4 and the content is the six bytes from 5 up to, but not including, 4 + 7 = 11.
  const uint32_t len = read_u32_at(table, 0);
  EXPECT_EQ(table[4], 0) << "first block is compressed";
  return {table.begin() + 5, table.begin() + 4 + len};
}

// A key that differs from its neighbours in the first byte, so that its record is
// 01 00 <add> + the key: exactly 100 bytes.
std::string hundred_byte_record_key(uint8_t first) {
  // 1 + 96 = 97 key bytes fit a one-byte LEB128 length, so the header takes 3 bytes and the record
  // 100. With a longer filler the block-limit tests below would no longer land on exactly 4,000.
  return std::string(1, static_cast<char>(first)) + std::string(96, 'x');
}

TEST(SSTableFormat, GoldenTables) {
  // With no keys the data area is only the 4-byte zero end marker, so the index offset is 4, and 4
  // + 28 footer bytes give 32.
  EXPECT_EQ(build_void({}), concat({hex("00 00 00 00"), tail(0, 4, 0)}));
  EXPECT_EQ(build_void({}).size(), 32u);
  // In a one-byte header the low nibble is the prefix kept from the previous key and the high
  // nibble the number of bytes added: 30 keeps 0 and adds "abc", 12 keeps "ab" and adds "d". The
  // block length is 1 flag + 6 content bytes = 7, and the index offset is 4 + 7 + 4 = 15, just
  // past the end marker.
  EXPECT_EQ(build_void({"abc", "abd"}),
            concat({hex("07 00 00 00  00  30 61 62 63  12 64  00 00 00 00"), tail(0, 15, 2)}));
  // Range values: count 3 (keys + 1), the first start, then the differences between boundaries.
  EXPECT_EQ(
      build_range({{"a", {10, 15}}, {"b", {15, 20}}}),
      concat({hex("09 00 00 00  00  03 0a 05 05  10 61  10 62  00 00 00 00"), tail(0, 17, 2)}));
}

TEST(SSTableFormat, KeyHeaders) {
  const std::string q15(15, 'q');
  const std::string q16(16, 'q');
  const std::string q200(200, 'q');
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<uint8_t> expected;
  };
  // A nibble holds at most 15, so ff is the largest short header; a count of 16 on either side
  // forces 01, then keep and add as LEB128. The marker cannot be mistaken for a short header: 01
  // would mean keep 1 and add 0, which yields a prefix of the previous key, and increasing keys
  // rule that out.
  const std::vector<Case> cases = {
      {"keep and add below 16: one byte",
       {q15, q15 + q15},
       concat({hex("f0"), v(q15), hex("ff"), v(q15)})},
      {"add 16: long form", {q16}, concat({hex("01 00 10"), v(q16)})},
      {"keep 16: long form",
       {q16, q16 + "r"},
       concat({hex("01 00 10"), v(q16), hex("01 10 01 72")})},
      {"LEB128 of 200 takes two bytes", {q200}, concat({hex("01 00 c8 01"), v(q200)})},
      {"the empty key", {"", "a"}, hex("00  10 61")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_block_content(build_void(c.keys)), c.expected) << c.name;
  }
}

TEST(SSTableFormat, CompressionOnlyAboveThresholdAndWhenSmaller) {
  // The C++ standard fixes the output of mt19937 for a given seed, so the key has the same bytes
  // on every platform and the raw-storage case cannot vary between runs.
  std::mt19937 rng(3);
  std::string random_key(2045, ' ');
  for (char& c : random_key) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::string key;  // one key: content = 01 00 <2-byte LEB128> + key
    uint8_t flag;
  };
  // The header adds 4 bytes, so keys of 2,044 and 2,045 bytes give contents of 2,048 and 2,049,
  // one on each side of the threshold. The random key passes the threshold too, but stays raw
  // because compressing it saves nothing.
  const Case cases[] = {
      {"2,048 bytes stay raw", std::string(2044, 'a'), 0},
      {"2,049 compressible bytes are compressed", std::string(2045, 'a'), 1},
      {"2,049 random bytes stay raw", random_key, 0},
  };
  for (const Case& c : cases) {
    const auto table = build_void({c.key});
    EXPECT_EQ(table[4], c.flag) << c.name;
    const uint32_t len = read_u32_at(table, 0);
    // A raw block's length is exactly key + 4 header bytes + 1 flag byte. A compressed one is only
    // required to be smaller, which keeps the test independent of the compressor's exact output.
    if (c.flag == 0) {
      EXPECT_EQ(len, c.key.size() + 4 + 1) << c.name;
    } else {
      EXPECT_LT(len, c.key.size() + 4 + 1) << c.name;
    }
    // Reading the key back checks that the reader honours the flag, for raw and compressed blocks
    // alike.
    auto dict = open_dict<VoidSSTable>(table);
    auto s = dict.stream();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(collect(*s), (std::vector<Item>{{c.key, 0}})) << c.name;
  }
}

TEST(SSTableFormat, BlockEndsAfterKeyBufferPasses4000Bytes) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<uint64_t> block_first_ordinals;
  };
  std::vector<std::string> forty, fifty;
  // Keys 1 to 40 go to one list and 41 to 50 to the other; the next statement puts the first forty
  // in front, so the second list ends up with all 50 in increasing order.
  for (uint8_t i = 1; i <= 50; ++i) (i <= 40 ? forty : fifty).push_back(hundred_byte_record_key(i));
  fifty.insert(fifty.begin(), forty.begin(), forty.end());
  // The limit is tested after a record is added, and the block closes only once the buffer exceeds
  // it. Forty records make exactly 4,000 bytes and stay open; the 41st, ordinal 40, makes 4,100
  // and still belongs to block 0, so block 1 starts at ordinal 41. Likewise the long "c" key,
  // ordinal 2, ends its own block and "d" opens the next at 3.
  const std::vector<Case> cases = {
      {"exactly 4,000 key bytes: one block", forty, {0}},
      {"the 41st record passes 4,000: it closes the block", fifty, {0, 41}},
      {"a key over 4,000 bytes closes its block",
       {"a", "b", "c" + std::string(5000, 'x'), "d"},
       {0, 3}},
  };
  for (const Case& c : cases) {
    const auto table = build_void(c.keys);
    auto dict = open_dict<VoidSSTable>(table);
    std::vector<uint64_t> firsts;
    // The loop asks for one block more than expected, so a surplus block shows up as an extra
    // entry in the comparison.
    for (uint64_t blk = 0; blk < c.block_first_ordinals.size() + 1; ++blk) {
      auto addr = dict.sstable_index().get_block(blk);
      // For a single-block index the loop stops after block 0, whatever get_block would answer for
      // higher numbers.
      if (!addr || (dict.sstable_index().is_single_block() && blk > 0)) break;
      firsts.push_back(addr->first_ordinal);
    }
    EXPECT_EQ(firsts, c.block_first_ordinals) << c.name;
    EXPECT_EQ(dict.sstable_index().is_single_block(), c.block_first_ordinals.size() == 1) << c.name;
    // Footer F: zero exactly when there is a single block.
    EXPECT_EQ(read_u64_at(table, table.size() - 28) == 0, c.block_first_ordinals.size() == 1)
        << c.name;
  }
}

TEST(SSTableFormat, TwoBlocksWriteTheFstAndOneStoreBlock) {
  std::vector<std::string> keys;
  for (uint8_t i = 1; i <= 50; ++i) keys.push_back(hundred_byte_record_key(i));
  const auto table = build_void(keys);
  // The index region starts with the FST, and the block store follows directly after its last
  // byte.
  const uint64_t index_offset = read_u64_at(table, table.size() - 20);
  const uint64_t fst_len = read_u64_at(table, table.size() - 28);
  ASSERT_GT(fst_len, 0u);
  const std::vector<uint8_t> fst_bytes(table.begin() + index_offset,
                                       table.begin() + index_offset + fst_len);
  auto fst = kestrow_fst::raw::Fst::from_vec(fst_bytes);
  ASSERT_TRUE(fst.has_value());
  // Block 0 ends with key 41; given key 42 it is shortened to 0x29 'y'. The last block keeps its
  // last key.
  EXPECT_EQ(fst->get(v("\x29y")), 0u);
  EXPECT_EQ(fst->get(b(keys.back())), 1u);
  EXPECT_EQ(fst->len(), 2u);
  // The store: M = 36, then one metadata entry (count field = 1) at packed offset 0.
  const size_t store = index_offset + fst_len;
  EXPECT_EQ(read_u64_at(table, store), 36u);
  EXPECT_EQ(read_u64_at(table, store + 8), 0u);       // packed offset
  EXPECT_EQ(read_u64_at(table, store + 8 + 8), 0u);   // reference start
  EXPECT_EQ(read_u64_at(table, store + 8 + 16), 0u);  // reference ordinal
  // The count is a 16-bit little-endian field in the last two bytes of the 36-byte entry. This
  // table has two blocks and the field holds 1.
  EXPECT_EQ(table[store + 8 + 34] | (table[store + 8 + 35] << 8), 1);
}

TEST(SSTableFormat, The129thBlockStartsTheSecondStoreBlock) {
  // 8-byte counters with 92 bytes of filler: records of about 100 bytes, ~40 per block.
  Writer<RangeSSTable, std::vector<uint8_t>> w({});
  uint64_t offset = 0;
  uint64_t n = 0;
  while (w.index_builder().blocks().size() < 140) {
    std::string key(8, '\0');
    // The counter is written most significant byte first, so byte order of the keys equals numeric
    // order. Little-endian would put 256 before 1 and the writer would refuse the key.
    for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(n >> (8 * (7 - i)));
    key += std::string(92, 'f');
    // Each range starts where the previous one ended, as the range writer demands; every seventh
    // is empty.
    ASSERT_TRUE(w.insert(key, {offset, offset + n % 7}).has_value());
    offset += n % 7;
    ++n;
  }
  // The block list is taken here because finish() consumes the writer. It is the reference for
  // both checks that follow.
  const std::vector<BlockMeta> written = w.index_builder().blocks();
  auto table = std::move(w).finish();
  ASSERT_TRUE(table.has_value());
  auto dict = open_dict<RangeSSTable>(*table);
  ASSERT_TRUE(dict.sstable_index().is_v3());
  for (size_t blk = 0; blk < written.size(); ++blk) {
    EXPECT_EQ(dict.sstable_index().get_block(blk), written[blk].block_addr) << blk;
  }
  // Walk the data area's own block lengths: the store must give the same boundaries.
  uint64_t pos = 0;
  for (size_t blk = 0; blk < written.size(); ++blk) {
    // A block's byte range includes its own 4-byte length field, so consecutive ranges touch
    // without gaps.
    const uint64_t end = pos + 4 + read_u32_at(*table, pos);
    EXPECT_EQ(written[blk].block_addr.byte_range, (kestrow_common::ByteRange{pos, end})) << blk;
    pos = end;
  }
  const uint64_t index_offset = read_u64_at(*table, table->size() - 20);
  const size_t store = index_offset + read_u64_at(*table, table->size() - 28);
  // One metadata entry of 36 bytes covers up to 128 blocks, so 140 blocks need two entries.
  EXPECT_EQ(read_u64_at(*table, store), 2u * 36);
  // The second entry follows the 8-byte M and the first entry. Its reference start and ordinal
  // must be those of block 128, the first one it covers.
  const size_t second = store + 8 + 36;
  EXPECT_EQ(read_u64_at(*table, second + 8), written[128].block_addr.byte_range.start);
  EXPECT_EQ(read_u64_at(*table, second + 16), written[128].block_addr.first_ordinal);
  // These two neighbouring ordinals fall on either side of the store-block boundary, where picking
  // the wrong metadata entry would show.
  EXPECT_EQ(dict.sstable_index().locate_with_ord(written[128].block_addr.first_ordinal), 128u);
  EXPECT_EQ(dict.sstable_index().locate_with_ord(written[128].block_addr.first_ordinal - 1), 127u);
  EXPECT_EQ(dict.num_terms(), n);
}

TEST(SSTableFormat, LastBlockKeyShortening) {
  struct Case {
    std::vector<uint8_t> left;
    std::vector<uint8_t> right;
    std::vector<uint8_t> expected;
  };
  // The byte at the first difference is kept; after it, the first byte that is not ff is raised by
  // one and the rest dropped. "abcdefg" against "abxy" differs at 'c', so 'd' becomes 'e' and
  // gives "abce". If left is a prefix of right, or nothing but ff follows the difference, the key
  // stays whole. The result is never below left and stays below right, so it can still separate
  // two blocks.
  const Case cases[] = {
      {v("abcdefg"), v("abxy"), v("abce")},
      {v("ab"), v("abc"), v("ab")},
      {hex("61 ff ff"), v("b"), hex("61 ff ff")},
      {hex("61 ff 30 ff"), v("b"), hex("61 ff 31")},
      {v("a"), v("b"), v("a")},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> key = c.left;
    sstable_index_v3::find_shorter_str_in_between(key, c.right);
    EXPECT_EQ(key, c.expected);
  }
  // Left must be strictly smaller: a greater key and an equal one both trip the assertion.
  for (const auto& [left, right] : {std::pair{v("b"), v("a")}, std::pair{v("a"), v("a")}}) {
    std::vector<uint8_t> key = left;
    try {
      sstable_index_v3::find_shorter_str_in_between(key, right);
      ADD_FAILURE() << "no assertion";
    } catch (const kestrow::AssertionFailure& e) {
      EXPECT_EQ(e.text(), "assertion failed: &left[..] < right");
    }
  }
}

TEST(SSTableFormat, WriterRefusesKeysOutOfOrder) {
  struct Case {
    std::vector<std::string> keys;
    std::string message;
  };
  // Duplicates are refused as well as descending keys. The message prints keys as decimal bytes,
  // 97 for 'a' and 98 for 'b'.
  const Case cases[] = {
      {{"ab", "ab"}, "Keys should be increasing. ([97, 98] > [97, 98])"},
      {{"ab", "a"}, "Keys should be increasing. ([97, 98] > [97])"},
      {{"b", "a"}, "Keys should be increasing. ([98] > [97])"},
      {{"b", "ab"}, "Keys should be increasing. ([98] > [97, 98])"},
      // Across a block boundary the shortening step catches it.
      {{"m" + std::string(4100, 'x'), "a"}, "assertion failed: &left[..] < right"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh writer, since the previous one was abandoned halfway by the
    // exception.
    Writer<VoidSSTable, std::vector<uint8_t>> w({});
    try {
      for (const auto& k : c.keys) ASSERT_TRUE(w.insert(k).has_value());
      ADD_FAILURE() << "no assertion for " << c.message;
    } catch (const kestrow::AssertionFailure& e) {
      EXPECT_EQ(e.text(), c.message);
    }
  }
  Writer<RangeSSTable, std::vector<uint8_t>> w({});
  ASSERT_TRUE(w.insert("a", {0, 5}).has_value());
  try {
    (void)w.insert("b", {6, 9});
    ADD_FAILURE() << "no assertion";
  } catch (const kestrow::AssertionFailure& e) {
    // Left is the end of the previous range and right the start of the new one; the gap from 5 to
    // 6 is refused.
    EXPECT_EQ(e.text(), "assertion `left == right` failed\n  left: 5\n right: 6");
  }
}

TEST(SSTableFormat, BestSlope) {
  using P = std::pair<uint64_t, uint64_t>;
  struct Case {
    const char* name;
    std::vector<P> points;
    uint32_t slope;
    // Bit length of the largest deviation plus one, so even an exact fit takes 1 bit.
    uint32_t num_bits;
  };
  const std::vector<Case> cases = {
      {"no point", {}, 0, 1},
      {"one point (1, v)", {{1, 4000}}, 4000, 1},
      {"on a line", {{1, 100}, {2, 200}, {3, 300}}, 100, 1},
      // lowest (2, 150) slope 75, highest (3, 300) (ties go to the later point):
      // (150 + 300 + 5 / 2) / 5 = 90; deviations 10, 30, 30 -> bits(30) + 1 = 6.
      {"off the line", {{1, 100}, {2, 150}, {3, 300}}, 90, 6},
      {"a deviation of 2^56 needs 65 bits", {{1, 0}, {2, uint64_t{1} << 57}}, 0, 65},
  };
  for (const Case& c : cases) {
    const auto fit = sstable_index_v3::find_best_slope(c.points);
    EXPECT_EQ(fit.slope, c.slope) << c.name;
    EXPECT_EQ(fit.num_bits, c.num_bits) << c.name;
  }
}

}  // namespace
}  // namespace kestrow_sstable
