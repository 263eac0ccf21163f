// Damaged tables: every failure is an error value, never a read outside the bytes, and a stream
// that meets a bad block reports it instead of ending as if the table were shorter.
#include <gtest/gtest.h>

#include "test_util.h"

namespace kestrow_sstable {
namespace {

using namespace kestrow_sstable::testing;
using kestrow_common::IoErrorKind;

// Opens and streams a table (whole, and from a lower bound); the first error, if any.
template <typename K>
std::optional<kestrow_common::IoError> first_error(const std::vector<uint8_t>& bytes,
                                                   size_t* keys_read = nullptr) {
  // The bytes are copied, so the caller's table stays intact.
  auto dict = Dictionary<K>::from_bytes(kestrow_common::OwnedBytes::from_vector(bytes));
  if (!dict) return dict.error();
  // The empty bound streams from the first block; the others go through the index to find their
  // starting block.
  for (const char* lower : {"", "k5", "k1050"}) {
    auto s = dict->range().ge(lower).into_stream();
    if (!s) return s.error();
    size_t n = 0;
    while (s->advance()) ++n;
    if (keys_read && *lower == '\0') *keys_read = n;
    // advance() returns false both at the end and on failure, so the error has to be asked for
    // separately.
    if (s->error()) return *s->error();
  }
  return std::nullopt;
}

// Each range begins where the last one ended, as the range writer asserts.
std::vector<RangeEntry> range_entries(size_t n) {
  std::vector<RangeEntry> entries;
  uint64_t start = 0;
  for (const auto& k : generated_keys(n, 3)) {
    entries.push_back({k, {start, start + k.size() * 1000}});
    start += k.size() * 1000;
  }
  return entries;
}

// A table of one block with the given content and flag, in the single-block form.
std::vector<uint8_t> table_with_block(const std::vector<uint8_t>& content, uint8_t flag = 0,
                                      const std::vector<uint8_t>& after = {},
                                      bool end_marker = true) {
  std::vector<uint8_t> out;
  // The stored length counts the flag byte as well as the content.
  append_u32(out, static_cast<uint32_t>(content.size() + 1));
  out.push_back(flag);
  out.insert(out.end(), content.begin(), content.end());
  out.insert(out.end(), after.begin(), after.end());
  if (end_marker) append_u32(out, 0);
  const uint64_t index_offset = out.size();
  // This zero is the FST length and the whole index region, which selects the single-block form.
  // The footer follows: index offset, term count and version. The count is 2 whatever the content
  // holds.
  append_u64(out, 0);
  append_u64(out, index_offset);
  append_u64(out, 2);
  append_u32(out, 3);
  return out;
}

// Cuts the table at each possible length. A cut always removes the end of the footer, so other
// bytes get read as the offset, count and version, and opening or streaming has to notice.
TEST(SSTableCorruption, EveryTruncationIsAnError) {
  const auto table = build_range(range_entries(800));
  const auto blocks = walk_blocks(table);
  ASSERT_GE(blocks.size(), 3u);
  ASSERT_TRUE(std::ranges::any_of(blocks, [](const RawBlock& blk) { return blk.flag == 1; }));
  // The intact table must pass first, or the errors below would prove nothing.
  ASSERT_FALSE(first_error<RangeSSTable>(table).has_value());
  for (size_t len = 0; len < table.size(); ++len) {
    const std::vector<uint8_t> cut(table.begin(), table.begin() + len);
    EXPECT_TRUE(first_error<RangeSSTable>(cut).has_value()) << "cut at " << len;
  }
}

// Few keys with long suffixes: several blocks, compressed, at a small number of keys.
std::vector<RangeEntry> long_key_entries() {
  std::vector<RangeEntry> entries;
  uint32_t x = 1;
  for (uint64_t i = 0; i < 130; ++i) {
    // The numbers run from 1000 to 1129, all four digits, so numeric order is also key order.
    std::string key = "k" + std::to_string(1000 + i);
    for (int j = 0; j < 100; ++j) {
      // A fixed seed and wrapping 32-bit arithmetic give the same letters on each run. Sixteen
      // different letters leave the text compressible without shrinking it to almost nothing.
      x = x * 1103515245u + 12345u;
      key.push_back(static_cast<char>('a' + (x >> 16) % 16));
    }
    entries.push_back({key, {i * 10, i * 10 + 10}});
  }
  return entries;
}

// Damages each byte in two ways, by inverting all its bits and by flipping the lowest one. Single
// flips are not required to fail, so a read outside the bytes would show as a crash or a sanitizer
// report; the final count shows that damage is noticed often enough.
TEST(SSTableCorruption, FlippedBytesNeverReadOutsideTheTable) {
  const auto table = build_range(long_key_entries());
  const auto blocks = walk_blocks(table);
  ASSERT_GE(blocks.size(), 3u);
  ASSERT_TRUE(std::ranges::any_of(blocks, [](const RawBlock& blk) { return blk.flag == 1; }));
  size_t errors = 0;
  for (size_t pos = 0; pos < table.size(); ++pos) {
    for (uint8_t mask : {0xFF, 0x01}) {
      auto damaged = table;
      damaged[pos] ^= mask;
      errors += first_error<RangeSSTable>(damaged).has_value();
    }
  }
  // Footer, index and block headers are checked; flips inside keys may read as other keys.
  EXPECT_GT(errors, table.size() / 4);
}

// Damage lies in the data region, so the table still opens and the failure comes while streaming.
// The stream must first deliver the keys of the blocks before the bad one, then stop and keep its
// error.
TEST(SSTableCorruption, StreamKeepsTheErrorOfABadBlock) {
  const auto keys = generated_keys(3000, 17);
  const auto table = build_void(keys);
  const auto blocks = walk_blocks(table);
  ASSERT_GE(blocks.size(), 4u);
  // The undamaged table supplies the expected ordinals.
  const auto dict = open_dict<VoidSSTable>(table);
  struct Case {
    const char* name;
    size_t block;
    size_t byte;  // relative to the block's start
    uint8_t value;
    IoErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases;
  // Starts at block 1 so that some keys come before the damage, and takes the first compressed
  // block found.
  for (size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i].flag == 1 && cases.empty()) {
      // Byte 5 follows the 4 length bytes and the flag, so it is the first byte of the frame, part
      // of zstd's magic number. The empty message leaves the library's wording unchecked.
      cases.push_back({"zstd frame damaged", i, 5, 0x00, IoErrorKind::Other, ""});
    }
  }
  // Byte 3 is the highest byte of the little-endian length, so 0x7F announces nearly 2 GiB.
  cases.push_back({"block length past the data", 2, 3, 0x7F, IoErrorKind::UnexpectedEof,
                   "failed to read block content"});
  for (const Case& c : cases) {
    auto damaged = table;
    damaged[blocks[c.block].start + c.byte] = c.value;
    auto d = open_dict<VoidSSTable>(damaged);
    auto s = d.stream();
    ASSERT_TRUE(s.has_value()) << c.name;
    size_t n = 0;
    while (s->advance()) {
      // Stops the test before keys[n] could be read out of range.
      ASSERT_LT(n, keys.size());
      EXPECT_EQ(std::string(s->key().begin(), s->key().end()), keys[n]);
      ++n;
    }
    // A block's first ordinal equals the number of keys before it, so the stream gave exactly the
    // keys of the earlier blocks.
    EXPECT_EQ(n, dict.sstable_index().get_block(c.block)->first_ordinal) << c.name;
    ASSERT_TRUE(s->error().has_value()) << c.name;
    EXPECT_EQ(s->error()->kind, c.kind) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(s->error()->to_string(), c.message);
    }
    EXPECT_FALSE(s->status().has_value());
    // Asking again must neither resume after the bad block nor clear the error.
    EXPECT_FALSE(s->advance()) << "a failed stream stays ended";
    EXPECT_TRUE(s->error().has_value());
  }
}

// Feeds hand-made blocks to both table kinds. The frame's announced size is above the
// direct-decode limit, so it goes through the growing buffer, and the mismatch has to come back as
// a zstd error without that much memory being reserved.
TEST(SSTableCorruption, DamageInsideABlock) {
  // A frame that announces 2^40 decoded bytes but holds one raw block of 5.
  const std::vector<uint8_t> lying_frame =
      hex("28 b5 2f fd e0 00 00 00 00 00 01 00 00  29 00 00  61 62 63 64 65");
  // range_kind selects how the content is read: a range table starts with its value section, a
  // void table directly with the keys.
  struct Case {
    const char* name;
    bool range_kind;
    std::vector<uint8_t> table;
    IoErrorKind kind;
    std::string message;
  };
  // In the byte before a key, the high half is the suffix length and the low half the number of
  // bytes kept from the previous key: 10 61 is "a" with nothing kept, while 30 61 62 promises
  // three bytes and has two. In the range cases, 02 00 05 holds two boundaries and so one range
  // for two keys, and 80 80 80 80 10 is a count of 2^32.
  const Case cases[] = {
      {"suffix past the block", false, table_with_block(hex("30 61 62")), IoErrorKind::InvalidData,
       "failed to read block content"},
      {"keep longer than the previous key", false, table_with_block(hex("10 61 23 62")),
       IoErrorKind::InvalidData, "failed to read block content"},
      {"first key of a block with keep", false, table_with_block(hex("11 61")),
       IoErrorKind::InvalidData, "failed to read block content"},
      {"more keys than ranges", true, table_with_block(hex("02 00 05 10 61 10 62")),
       IoErrorKind::InvalidData, "failed to read block content"},
      {"range count beyond the section", true, table_with_block(hex("80 80 80 80 10 10 61")),
       IoErrorKind::InvalidData, "failed to read block content"},
      {"two bytes where a block length is due", false,
       table_with_block(hex("10 61"), 0, hex("05 00"), false), IoErrorKind::UnexpectedEof,
       "failed to read block_len"},
      {"garbage zstd frame", false, table_with_block(hex("01 02 03 04 05 06"), 1),
       IoErrorKind::Other, ""},
      {"frame lying about its size", false, table_with_block(lying_frame, 1), IoErrorKind::Other,
       ""},
  };
  for (const Case& c : cases) {
    const auto err =
        c.range_kind ? first_error<RangeSSTable>(c.table) : first_error<VoidSSTable>(c.table);
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->kind, c.kind) << c.name << ": " << err->to_string();
    if (!c.message.empty()) {
      EXPECT_EQ(err->to_string(), c.message) << c.name;
    }
  }
}

// Patches one field at a time in a valid table and expects opening itself to fail, before any
// block is read.
TEST(SSTableCorruption, DamagedFooterAndIndexFailToOpen) {
  const auto table = build_range(range_entries(800));
  const size_t n = table.size();
  // From the end: a footer of 20 bytes starting with the index offset, and before it the 8-byte
  // FST length that closes the index region.
  const uint64_t index_offset = read_u64_at(table, n - 20);
  const uint64_t fst_len = read_u64_at(table, n - 28);
  // The address store follows the FST; its first 8 bytes are the metadata length, and the first
  // group's metadata comes after them.
  const size_t store = index_offset + fst_len;
  const size_t meta = store + 8;
  // Takes the table by value, so each case starts from an undamaged copy.
  auto patch_u64 = [](std::vector<uint8_t> t, size_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) t[at + i] = static_cast<uint8_t>(value >> (8 * i));
    return t;
  };
  auto patch_u8 = [](std::vector<uint8_t> t, size_t at, uint8_t value) {
    t[at] = value;
    return t;
  };
  // Within the metadata, byte 32 is the ordinal width, byte 33 the range width, and bytes 34 and
  // 35 the block count less one.
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"shorter than the footer", std::vector<uint8_t>(table.end() - 19, table.end())},
      {"index offset beyond the table", patch_u64(table, n - 20, n)},
      {"FST length beyond the region", patch_u64(table, n - 28, n)},
      {"not an FST", patch_u64(table, index_offset, 77)},
      {"metadata length not a multiple of 36", patch_u64(table, store, 35)},
      {"metadata length beyond the region", patch_u64(table, store, 36 * 1000)},
      {"packed offset beyond the packed bits", patch_u64(table, meta, 1000)},
      {"ordinal width 0", patch_u8(table, meta + 32, 0)},
      {"range width 57", patch_u8(table, meta + 33, 57)},
      // Widths and count in range, but more packed bits than the store holds.
      {"block count beyond the packed bits",
       patch_u8(patch_u8(table, meta + 34, 0xFF), meta + 35, 0xFF)},
      {"widths beyond the packed bits", patch_u8(patch_u8(table, meta + 32, 56), meta + 33, 56)},
  };
  for (const auto& [name, damaged] : cases) {
    auto dict =
        Dictionary<RangeSSTable>::from_bytes(kestrow_common::OwnedBytes::from_vector(damaged));
    ASSERT_FALSE(dict.has_value()) << name;
    EXPECT_EQ(dict.error().kind, IoErrorKind::InvalidData) << name;
    EXPECT_EQ(dict.error().to_string(), "SSTable corruption") << name;
  }
}

// A version-2 table: the data region of `data`, then the given index region and the footer.
std::vector<uint8_t> version_2_table(const std::vector<uint8_t>& data,
                                     const std::vector<uint8_t>& index_region) {
  // The offset is kept because the data region is copied unchanged, and the term count at 12 bytes
  // from the end is carried over too.
  const uint64_t index_offset = read_u64_at(data, data.size() - 20);
  std::vector<uint8_t> out(data.begin(), data.begin() + index_offset);
  out.insert(out.end(), index_region.begin(), index_region.end());
  append_u64(out, index_offset);
  append_u64(out, read_u64_at(data, data.size() - 12));
  append_u32(out, 2);
  return out;
}

// An index block of the given flag and content, as its length, flag and bytes.
std::vector<uint8_t> index_block(const std::vector<uint8_t>& content, uint8_t flag = 0) {
  std::vector<uint8_t> out;
  // As in data blocks, the length includes the flag.
  append_u32(out, static_cast<uint32_t>(content.size() + 1));
  out.push_back(flag);
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The version-2 index is read in full on opening, so damage in it has to surface there and not in
// a later lookup.
TEST(SSTableCorruption, DamagedVersion2IndexFailsToOpen) {
  // One data block holding "a" and "b"; its byte length fits one LEB128 byte.
  const auto data = build_void({"a", "b"});
  // The index starts after the data block and its 4-byte end marker, so this is the block's full
  // size including its own length field and flag.
  const uint64_t block_len = read_u64_at(data, data.size() - 20) - 4;
  ASSERT_LT(block_len, 0x80u);
  const auto len = static_cast<uint8_t>(block_len);
  const std::vector<uint8_t> end_marker = {0, 0, 0, 0};
  // Values: count 1, start 0, (length, ordinal delta 0); key: "b", keep 0.
  const auto good_block = index_block({0x01, 0x00, len, 0x00, 0x10, 0x62});

  // Shows that the hand-built layout opens and streams, so that the cases below fail because of
  // their damage.
  auto good = open_dict<VoidSSTable>(version_2_table(data, concat(good_block, end_marker)));
  ASSERT_TRUE(good.sstable_index().is_v2());
  auto s = good.stream();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(collect(*s), (std::vector<Item>{{"a", 0}, {"b", 1}}));

  // The first block claims 64 bytes (hex 40) and has fewer. In the key case, 23 asks to keep three
  // bytes of the one-byte key "a". The oversized count is 2^32 again, with a start of 0 after it.
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"index block longer than the region", hex("40 00 00 00 00 01 00 05 00 10 62")},
      {"two bytes where a block length is due", concat(good_block, hex("05 00"))},
      {"index key keeps more than the previous key",
       concat(index_block(hex("02 00 05 00 05 01 10 61 23 62")), end_marker)},
      {"more index keys than values",
       concat(index_block(hex("01 00 05 00 10 61 10 62")), end_marker)},
      {"value count beyond the section",
       concat(index_block(hex("80 80 80 80 10 00 10 62")), end_marker)},
      {"garbage zstd index block", concat(index_block(hex("01 02 03 04 05 06"), 1), end_marker)},
  };
  for (const auto& [name, region] : cases) {
    auto dict = Dictionary<VoidSSTable>::from_bytes(
        kestrow_common::OwnedBytes::from_vector(version_2_table(data, region)));
    ASSERT_FALSE(dict.has_value()) << name;
    // Reader errors of different kinds all arrive as InvalidData, because the index loader
    // replaces them.
    EXPECT_EQ(dict.error().kind, IoErrorKind::InvalidData) << name;
    EXPECT_EQ(dict.error().to_string(), "SSTable corruption") << name;
  }
}

// Such a group cannot be packed into widths the reader accepts, so writing has to fail instead of
// producing an index that would not open.
TEST(SSTableCorruption, TooWideStoreDeviationIsRefusedWhenWriting) {
  // Three blocks: the middle one's start lies 2^60 away from the line through the others.
  const std::vector<BlockAddr> addrs = {{{0, 10}, 0},
                                        {{10, uint64_t{1} << 60}, 5},
                                        {{uint64_t{1} << 60, (uint64_t{1} << 60) + 10}, 6}};
  sstable_index_v3::BlockAddrStoreWriter store;
  // Accepting the addresses succeeds, since three do not fill a group; the fit is made when
  // serialize flushes them.
  for (const auto& a : addrs) ASSERT_TRUE(store.write_block_meta(a).has_value());
  std::vector<uint8_t> out;
  auto r = store.serialize(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);

  // The index builder must pass the store's refusal on to its caller.
  SSTableIndexBuilder builder;
  builder.add_block({{'a'}, addrs[0]});
  builder.add_block({{'b'}, addrs[1]});
  builder.add_block({{'c'}, addrs[2]});
  EXPECT_FALSE(builder.serialize(out).has_value());
}

TEST(SSTableCorruption, HugeCompressedBlockDecodesInSteps) {
  // Announces more than the direct-decode limit: decoded through the growing buffer.
  const std::string key(9 << 20, 'a');
  // "0" sorts before the run of 'a', and the 9 MiB key takes the block above the 8 MiB limit.
  const auto table = build_void({"0", key});
  // The test depends on the block being compressed; a raw one would bypass the decoder.
  ASSERT_EQ(walk_blocks(table).at(0).flag, 1);
  auto dict = open_dict<VoidSSTable>(table);
  auto s = dict.stream();
  ASSERT_TRUE(s.has_value());
  const auto items = collect(*s);
  ASSERT_EQ(items.size(), 2u);
  // Comparing the whole key shows that bytes decoded before each growth of the buffer are kept.
  EXPECT_EQ(items[1].key, key);
}

}  // namespace
}  // namespace kestrow_sstable
