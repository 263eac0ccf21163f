// Streams over whole tables and between bounds, for every index form, against the key list.
#include <gtest/gtest.h>

#include <thread>

#include "test_util.h"

namespace kestrow_sstable {
namespace {

using namespace kestrow_sstable::testing;

// The expected stream: keys in [lower, upper) with their positions in the whole list.
std::vector<Item> expected_range(const std::vector<std::string>& keys,
                                 const std::optional<std::string>& lower,
                                 const std::optional<std::string>& upper) {
  std::vector<Item> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (lower && keys[i] < *lower) continue;
    // The upper bound is exclusive and the lower inclusive. std::string compares as unsigned
    // bytes, the same order the table uses, and a lower bound at or above the upper one leaves
    // nothing.
    if (upper && !(keys[i] < *upper)) continue;
    // The ordinal is the index in the full list, not in the result, because streams count from the
    // start of the table even when a lower bound skips entries.
    out.push_back({keys[i], i});
  }
  return out;
}

template <typename K>
std::vector<Item> stream_range(const Dictionary<K>& dict, const std::optional<std::string>& lower,
                               const std::optional<std::string>& upper) {
  // A missing bound leaves the builder untouched on that side, so two missing bounds stream the
  // whole table.
  auto builder = dict.range();
  if (lower) builder.ge(*lower);
  if (upper) builder.lt(*upper);
  auto s = builder.into_stream();
  if (!s) {
    // A stream that cannot be opened is reported here with its error text; the empty result then
    // lets the caller go on with its remaining bounds.
    ADD_FAILURE() << s.error().to_string();
    return {};
  }
  return collect(*s);
}

// Bounds around and between the keys, below and above all of them.
std::vector<std::optional<std::string>> probe_bounds(const std::vector<std::string>& keys) {
  // No bound, the empty string, which sorts below or equal to every key, and two ff bytes, which
  // sort above the ASCII keys used here.
  std::vector<std::optional<std::string>> out = {std::nullopt, std::string(),
                                                 std::string("\xff\xff")};
  // The step must be at least 1: with fewer than 7 keys the division gives 0 and the loop would
  // never advance. Sixty keys give a step of 8 and so 8 sampled keys.
  for (size_t i = 0; i < keys.size(); i += std::max<size_t>(1, keys.size() / 7)) {
    out.push_back(keys[i]);                                // equal to a key
    // No string sorts between a key and the key plus a zero byte, so as a lower bound this just
    // excludes the key and as an upper bound just includes it.
    out.push_back(keys[i] + '\0');                         // just after it
    out.push_back(keys[i].substr(0, keys[i].size() / 2));  // a prefix, often between keys
  }
  // The list must not be empty, since back() needs an element.
  out.push_back(keys.back());
  return out;
}

void check_all_bounds(const std::vector<std::string>& keys, const Dictionary<VoidSSTable>& dict) {
  // Each bound is paired with every other, including pairs where lower is above upper and the
  // expected stream is empty. For 60 keys that is 28 bounds and 784 ranges.
  const auto bounds = probe_bounds(keys);
  for (const auto& lower : bounds) {
    for (const auto& upper : bounds) {
      EXPECT_EQ(stream_range(dict, lower, upper), expected_range(keys, lower, upper))
          << "lower " << lower.value_or("<none>") << " upper " << upper.value_or("<none>");
    }
  }
}

// A version-2 table with the same data blocks: the index region is a table of (last key of the
// block, BlockAddr) in the version-2 index value format.
std::vector<uint8_t> as_version_2(const std::vector<uint8_t>& v3,
                                  const std::vector<std::string>& keys) {
  // The version-3 table is opened only to learn its block addresses; keys must be the list it was
  // built from, because the index keys are taken from there.
  auto dict = open_dict<VoidSSTable>(v3);
  const uint64_t index_offset = read_u64_at(v3, v3.size() - 20);
  std::vector<BlockAddr> addrs;
  // For a single block the address is derived: it starts at 0 and ends 4 bytes before the index
  // offset, where the end marker begins. Otherwise blocks are requested in turn until get_block
  // returns nothing.
  if (dict.sstable_index().is_single_block()) {
    if (!keys.empty()) addrs.push_back({{0, index_offset - 4}, 0});
  } else {
    while (auto a = dict.sstable_index().get_block(addrs.size())) addrs.push_back(*a);
  }
  std::vector<uint8_t> values;
  std::vector<uint8_t> key_section;
  // The values are the block count, the start of the first block, then for each block its length
  // and the increase of its first ordinal. Blocks [0, 100) from ordinal 0 and [100, 180) from
  // ordinal 41 give 2, 0, 100, 0, 80, 41; later starts need no entry because blocks are
  // contiguous.
  vint::serialize_into_vec(addrs.size(), values);
  vint::serialize_into_vec(addrs.empty() ? 0 : addrs[0].byte_range.start, values);
  uint64_t previous_ord = 0;
  for (size_t i = 0; i < addrs.size(); ++i) {
    // The last key of a block sits just before the first ordinal of the next, or at the end of the
    // list for the last block. First ordinals 0 and 41 among 50 keys select keys 40 and 49.
    const uint64_t next_first = i + 1 < addrs.size() ? addrs[i + 1].first_ordinal : keys.size();
    const std::string& last = keys[next_first - 1];
    vint::serialize_into_vec(addrs[i].byte_range.end - addrs[i].byte_range.start, values);
    vint::serialize_into_vec(addrs[i].first_ordinal - previous_ord, values);
    previous_ord = addrs[i].first_ordinal;
    // Every index key in the long form with keep 0.
    key_section.push_back(1);
    vint::serialize_into_vec(0, key_section);
    vint::serialize_into_vec(last.size(), key_section);
    key_section.insert(key_section.end(), last.begin(), last.end());
  }
  // Everything before the index offset is copied unchanged, including the end marker of the data
  // area.
  std::vector<uint8_t> out(v3.begin(), v3.begin() + index_offset);
  if (!addrs.empty()) {
    // The index entries form one raw block: the length counts the flag byte, hence the + 1.
    // Without keys there is no such block, only the end marker below.
    append_u32(out, static_cast<uint32_t>(values.size() + key_section.size() + 1));
    out.push_back(0);
    out.insert(out.end(), values.begin(), values.end());
    out.insert(out.end(), key_section.begin(), key_section.end());
  }
  append_u32(out, 0);
  // The version-2 footer has no FST length, so it is 20 bytes: index offset, term count and
  // version.
  append_u64(out, index_offset);
  append_u64(out, keys.size());
  append_u32(out, 2);
  return out;
}

TEST(SSTableStream, WholeTablesRoundTrip) {
  for (size_t n : {0, 1, 2, 300, 20000}) {
    const auto keys = generated_keys(n);
    const auto table = build_void(keys);
    // Makes sure the largest table really contains a compressed block; otherwise the round trip
    // would not exercise decompression.
    if (n == 20000) {
      const auto blocks = walk_blocks(table);
      EXPECT_TRUE(std::ranges::any_of(blocks, [](const RawBlock& blk) { return blk.flag == 1; }));
    }
    auto dict = open_dict<VoidSSTable>(table);
    // Compared with the size of the list rather than n, because duplicates are removed when the
    // keys are generated.
    EXPECT_EQ(dict.num_terms(), keys.size());
    auto s = dict.stream();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(collect(*s), expected_range(keys, std::nullopt, std::nullopt)) << n;
  }
}

TEST(SSTableStream, RangeValuesRoundTrip) {
  const auto keys = generated_keys(15000, 11);
  std::vector<RangeEntry> entries;
  uint64_t start = 1000;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Lengths of every LEB128 size, including empty ranges.
    const uint64_t len = (i % 5 == 0) ? 0 : (uint64_t{1} << (i % 40));
    entries.push_back({keys[i], {start, start + len}});
    start += len;
  }
  auto dict = open_dict<RangeSSTable>(build_range(entries));
  // Starting at entry 777 checks that values and ordinals stay aligned with the keys when earlier
  // entries are skipped.
  auto s = dict.range().ge(keys[777]).into_stream();
  ASSERT_TRUE(s.has_value());
  size_t i = 777;
  while (s->advance()) {
    // Checked before the entries are indexed, so a stream that yields too much ends the test
    // instead of reading past the vector.
    ASSERT_LT(i, entries.size());
    EXPECT_EQ(std::string(s->key().begin(), s->key().end()), entries[i].key);
    EXPECT_EQ(s->value(), entries[i].range) << i;
    EXPECT_EQ(s->term_ord(), i);
    ++i;
  }
  // advance() also returns false on an error, so the status is needed to tell that from a normal
  // end; the final count shows that no entry was missed.
  EXPECT_TRUE(s->status().has_value());
  EXPECT_EQ(i, entries.size());
}

TEST(SSTableStream, BoundsOverEveryIndexForm) {
  const auto many = generated_keys(6000, 5);  // many blocks, some compressed
  const auto few = generated_keys(60, 9);     // one block
  for (const auto* keys : {&many, &few}) {
    const auto v3 = build_void(*keys);
    auto dict3 = open_dict<VoidSSTable>(v3);
    // Confirms that the two lists really produce the two index forms, one with several blocks and
    // one with a single block.
    EXPECT_EQ(dict3.sstable_index().is_single_block(), keys == &few);
    check_all_bounds(*keys, dict3);
    auto dict2 = open_dict<VoidSSTable>(as_version_2(v3, *keys));
    ASSERT_TRUE(dict2.sstable_index().is_v2());
    check_all_bounds(*keys, dict2);
  }
}

TEST(SSTableStream, DenseKeysAroundEveryBound) {
  // Every string over {a, b, c} up to length 7: keys that are prefixes of one another and of the
  // bounds, across several blocks.
  std::vector<std::string> keys = {""};
  // The list grows while it is read: each string is extended by three letters, shorter strings
  // first, until the first one of length 7 comes up. That gives 1 + 3 + 9 + ... + 2,187 = 3,280
  // keys.
  for (size_t i = 0; keys[i].size() < 7; ++i) {
    for (char c : {'a', 'b', 'c'}) keys.push_back(keys[i] + c);
  }
  // The strings were produced by length, with "b" before "aa", while the writer needs byte order.
  std::sort(keys.begin(), keys.end());
  auto dict = open_dict<VoidSSTable>(build_void(keys));
  ASSERT_TRUE(dict.sstable_index().is_v3());
  std::vector<std::optional<std::string>> bounds = {std::nullopt};
  for (const auto& k : keys) {
    if (k.size() <= 3 || k == "abcabca" || k == "cccccc") bounds.push_back(k);
  }
  // Not a key itself: it falls between "b" and "ba".
  bounds.push_back("b\x01");
  for (const auto& lower : bounds) {
    for (const auto& upper : {std::optional<std::string>{}, std::optional<std::string>{"ca"}}) {
      EXPECT_EQ(stream_range(dict, lower, upper), expected_range(keys, lower, upper))
          << "lower " << lower.value_or("<none>");
    }
  }
}

TEST(SSTableStream, EdgeBounds) {
  const std::vector<std::string> keys = {"apple", "banana", "cherry"};
  auto dict = open_dict<VoidSSTable>(build_void(keys));
  struct Case {
    std::optional<std::string> lower, upper;
    std::vector<Item> expected;
  };
  // Covers bounds equal to a key, between keys and beyond the last one. Equal bounds give nothing
  // because the upper one is exclusive, while "cherry\x01" lies just above "cherry" and lets it
  // in.
  const Case cases[] = {
      {"banana", std::nullopt, {{"banana", 1}, {"cherry", 2}}},
      {"b", std::nullopt, {{"banana", 1}, {"cherry", 2}}},
      {"d", std::nullopt, {}},
      {std::nullopt, "zzz", {{"apple", 0}, {"banana", 1}, {"cherry", 2}}},
      {std::nullopt, "banana", {{"apple", 0}}},
      {"banana", "banana", {}},
      {"c", "cherry\x01", {{"cherry", 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(stream_range(dict, c.lower, c.upper), c.expected);
}

TEST(SSTableStream, EmptyTablesStreamNothing) {
  const auto v3 = build_void({});
  auto dict = open_dict<VoidSSTable>(v3);
  EXPECT_TRUE(dict.sstable_index().is_single_block());
  EXPECT_EQ(stream_range(dict, std::nullopt, std::nullopt), std::vector<Item>{});
  EXPECT_EQ(stream_range(dict, "a", "b"), std::vector<Item>{});
  // Here the version-2 index region is nothing but its end marker, so the reader must cope with an
  // index without entries.
  auto dict2 = open_dict<VoidSSTable>(as_version_2(v3, {}));
  EXPECT_EQ(stream_range(dict2, std::nullopt, std::nullopt), std::vector<Item>{});
}

TEST(SSTableStream, UnsupportedVersion) {
  auto table = build_void({"a", "b"});
  // This is the low byte of the little-endian version field, so the footer now says 4.
  table[table.size() - 4] = 4;
  auto dict = Dictionary<VoidSSTable>::from_bytes(kestrow_common::OwnedBytes::from_vector(table));
  ASSERT_FALSE(dict.has_value());
  EXPECT_EQ(dict.error().kind, kestrow_common::IoErrorKind::Other);
  EXPECT_EQ(dict.error().to_string(),
            "Unsuported sstable version, expected one of [2, 3], found 4");
}

TEST(SSTableStream, ThreadsStreamOneDictionaryAtOnce) {
  const auto keys = generated_keys(8000, 21);
  auto dict = open_dict<VoidSSTable>(build_void(keys));
  const auto expected = expected_range(keys, keys[100], keys[7000]);
  std::vector<std::vector<Item>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    // Each thread writes only its own element of a vector that is not resized afterwards, so the
    // results need no lock. They are read only after all threads have been joined.
    threads.emplace_back([&] { r = stream_range(dict, keys[100], keys[7000]); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace kestrow_sstable
