#include "kestrow_stacker/arena_hashmap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "kestrow_common/assert.h"
#include "kestrow_stacker/inline_key_hashmap.h"

namespace kestrow_stacker {
namespace {

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

uint32_t count_up(std::optional<uint32_t> v) { return v ? *v + 1 : 1; }

// A map made for no capacity at all is an assertion failure.
template <typename Map>
void expect_zero_capacity_refused() {
  try {
    Map::with_capacity(0);
    FAIL();
  } catch (const kestrow::AssertionFailure& e) {
    EXPECT_EQ(e.text(), "assertion failed: n > 0");
  }
}

TEST(MurmurHash2, KnownValues) {
  // Reference values of 32-bit MurmurHash2 with the map's seed, one per tail length.
  struct Case {
    const char* key;
    uint32_t hash;
  };
  const Case cases[] = {
      {"", 0xd883a4e0u},    {"a", 0x1b292f1du},    {"ab", 0x91eaec4au},
      {"abc", 0x7b292b52u}, {"abcd", 0x9a4a761au}, {"abcdefghi", 0x790d3ab0u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(murmurhash2(bytes(c.key)), c.hash) << '"' << c.key << '"';
  }
}

TEST(FastShortSliceCompare, Table) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::string s17(17, 'x');
  std::string s17b = s17;
  s17b.back() = 'y';
  std::string s33(33, 'q'), s33b = s33;
  s33b[20] = 'r';
  const Case cases[] = {
      {"", "", true},
      {"ab", "ab", true},
      {"ab", "ac", false},
      {"abcde", "abcde", true},
      {"abcde", "abxde", false},
      {"abcdefgh", "abcdefgh", true},
      {"abcdefghijkl", "abcdefghijkm", false},
      {"abcdefghijklmnop", "abcdefghXjklmnop", false},
      {s17, s17, true},
      {s17, s17b, false},  // only the last byte differs
      {s33, s33, true},
      {s33, s33b, false},
      {"abc", "abcd", false},  // same bytes, different lengths
      {std::string(20, 'z'), std::string(21, 'z'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fast_short_slice_compare(bytes(c.a), bytes(c.b)), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(ArenaHashMap, NewMapDoublesOnThirdCallEvenForExistingKey) {
  ArenaHashMap map;
  EXPECT_EQ(map.capacity(), 4u);
  map.mutate_or_create<uint32_t>(bytes("a"), count_up);
  map.mutate_or_create<uint32_t>(bytes("b"), count_up);
  EXPECT_EQ(map.capacity(), 4u);
  EXPECT_EQ(map.mutate_or_create<uint32_t>(bytes("a"), count_up), 2u);
  EXPECT_EQ(map.capacity(), 8u);
  EXPECT_EQ(map.len(), 2u);
  EXPECT_EQ(map.shared().mem_usage(), 64u);
}

TEST(ArenaHashMap, WithCapacityRoundsDownToPowerOfTwo) {
  EXPECT_EQ(ArenaHashMap::with_capacity(1500).capacity(), 1024u);
  EXPECT_EQ(ArenaHashMap::with_capacity(1).capacity(), 1u);
  EXPECT_EQ(ArenaHashMap::with_capacity(64).capacity(), 64u);
  expect_zero_capacity_refused<ArenaHashMap>();
}

TEST(ArenaHashMap, MatchesReferenceMapUnderManyKeysAndResizes) {
  // Counts of random short keys (many collisions of hash buckets, every tail length) against
  // std::map.
  ArenaHashMap map = ArenaHashMap::with_capacity(1);
  std::map<std::string, uint32_t> reference;
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string key(rng() % 24, '\0');
    for (char& c : key) c = static_cast<char>('a' + rng() % 3);
    ++reference[key];
    map.mutate_or_create<uint32_t>(bytes(key), count_up);
  }
  EXPECT_EQ(map.len(), reference.size());
  EXPECT_LE(2 * map.len(), map.capacity());
  for (const auto& [key, count] : reference) EXPECT_EQ(map.get<uint32_t>(bytes(key)), count) << key;
  EXPECT_EQ(map.get<uint32_t>(bytes("not-there")), std::nullopt);

  std::map<std::string, uint32_t> seen;
  auto it = map.iter();
  while (auto e = it.next()) {
    std::string key(reinterpret_cast<const char*>(e->key.data()), e->key.size());
    EXPECT_TRUE(seen.emplace(key, map.arena().read<uint32_t>(e->value_addr)).second);
  }
  EXPECT_EQ(seen, reference);
}

// A map made large keeps few buckets while its entries are few, but its capacity and memory
// figure follow the rule of the table it was made with: they double exactly when the entries
// fill half of that capacity.
TEST(ArenaHashMap, ALargeMapCountsItsCapacityWhileItsEntriesGrow) {
  constexpr size_t kCapacity = size_t{1} << 16;
  ArenaHashMap map = ArenaHashMap::with_capacity(kCapacity);
  std::map<std::string, uint32_t> reference;
  for (uint32_t i = 0; 2 * map.len() < kCapacity; ++i) {
    EXPECT_EQ(map.capacity(), kCapacity) << i;
    EXPECT_EQ(map.shared().mem_usage(), kCapacity * 8) << i;
    const std::string key = "k" + std::to_string(i % 40000);
    ++reference[key];
    map.mutate_or_create<uint32_t>(bytes(key), count_up);
  }
  // The insertion that finds the map half full doubles it first, even for a known key.
  EXPECT_EQ(map.capacity(), kCapacity);
  map.mutate_or_create<uint32_t>(bytes("k0"), count_up);
  ++reference["k0"];
  EXPECT_EQ(map.capacity(), 2 * kCapacity);
  EXPECT_EQ(map.shared().mem_usage(), 2 * kCapacity * 8);
  EXPECT_EQ(map.len(), reference.size());
  for (const auto& [key, count] : reference) EXPECT_EQ(map.get<uint32_t>(bytes(key)), count) << key;
  size_t seen = 0;
  auto it = map.iter();
  while (it.next()) ++seen;
  EXPECT_EQ(seen, reference.size());
}

TEST(ArenaHashMap, EntryLayoutInArena) {
  ArenaHashMap map;
  struct Value {
    uint32_t a;
    uint16_t b;
  };
  map.mutate_or_create<Value>(bytes("key"), [](std::optional<Value> v) {
    EXPECT_FALSE(v.has_value());
    return Value{0xAABBCCDDu, 0x1122};
  });
  const uint8_t* p = map.arena().ptr(Addr{0});
  EXPECT_EQ(p[0], 3);  // u16 little-endian key length
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 2), 3), "key");
  EXPECT_EQ(*map.get_value_addr(bytes("key")), Addr{5});
  EXPECT_EQ(map.get<Value>(bytes("key"))->a, 0xAABBCCDDu);
}

TEST(ArenaHashMap, LongKeysAreCutTo65535Bytes) {
  ArenaHashMap map;
  std::string key(70000, 'k');
  key[65535] = 'X';  // beyond the cut
  std::string other = key;
  other[69999] = 'Y';
  map.mutate_or_create<uint32_t>(bytes(key), count_up);
  EXPECT_EQ(map.mutate_or_create<uint32_t>(bytes(other), count_up), 2u);
  EXPECT_EQ(map.len(), 1u);
  EXPECT_EQ(map.get<uint32_t>(bytes(key.substr(0, 65535))), 2u);
  EXPECT_EQ(map.get<uint32_t>(bytes(key)), std::nullopt);  // get does not cut
  auto e = map.iter().next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->key.size(), 65535u);
}

TEST(ArenaHashMap, EmptyKeyIsAKey) {
  ArenaHashMap map;
  map.mutate_or_create<uint32_t>({}, count_up);
  map.mutate_or_create<uint32_t>({}, count_up);
  EXPECT_EQ(map.get<uint32_t>({}), 2u);
  EXPECT_EQ(map.len(), 1u);
}

TEST(SharedArenaHashMap, SeveralMapsShareOneArena) {
  MemoryArena arena;
  SharedArenaHashMap m1, m2;
  m1.mutate_or_create<uint64_t>(bytes("x"), arena, [](std::optional<uint64_t>) { return 1ull; });
  m2.mutate_or_create<uint64_t>(bytes("x"), arena, [](std::optional<uint64_t>) { return 2ull; });
  EXPECT_EQ(m1.get<uint64_t>(bytes("x"), arena), 1u);
  EXPECT_EQ(m2.get<uint64_t>(bytes("x"), arena), 2u);
}

std::map<std::string, uint32_t> contents(const InlineKeyHashMap& map) {
  std::map<std::string, uint32_t> seen;
  auto it = map.iter();
  while (auto e = it.next()) {
    std::string key(reinterpret_cast<const char*>(e->key.data()), e->key.size());
    EXPECT_TRUE(seen.emplace(key, map.arena().read<uint32_t>(e->value_addr)).second) << key;
  }
  return seen;
}

// Counts of random keys of every length around the inline limit (0 to 40 bytes over a small
// alphabet, so that many keys share long heads), with the map grown from one slot, against
// std::map: what each key holds, get, iteration and for_each.
TEST(InlineKeyHashMap, MatchesReferenceMapUnderManyKeysAndResizes) {
  InlineKeyHashMap map = InlineKeyHashMap::with_capacity(1);
  std::map<std::string, uint32_t> reference;
  std::mt19937 rng(11);
  for (int i = 0; i < 30000; ++i) {
    const size_t len = rng() % 41;
    std::string key(len, '\0');
    for (char& c : key) c = static_cast<char>('a' + rng() % 2);
    if (len > 20) key.replace(0, 19, std::string(19, 'h'));  // long keys with one head
    const uint32_t want = ++reference[key];
    ASSERT_EQ(map.mutate_or_create<uint32_t>(bytes(key), count_up), want) << key;
  }
  EXPECT_EQ(map.len(), reference.size());
  EXPECT_LE(2 * map.len(), map.capacity());
  for (const auto& [key, count] : reference) EXPECT_EQ(map.get<uint32_t>(bytes(key)), count) << key;
  EXPECT_EQ(map.get<uint32_t>(bytes("not-there")), std::nullopt);
  EXPECT_EQ(map.get<uint32_t>(bytes(std::string(19, 'h') + "abc" + std::string(10, 'a'))),
            std::nullopt);
  EXPECT_EQ(contents(map), reference);
  size_t visited = 0;
  map.for_each([&](std::span<const uint8_t> key, Addr addr) {
    ++visited;
    const std::string k(reinterpret_cast<const char*>(key.data()), key.size());
    EXPECT_EQ(map.arena().read<uint32_t>(addr), reference.at(k));
  });
  EXPECT_EQ(visited, reference.size());
}

// Two keys with the same MurmurHash2: a short pair the slots tell apart by their bytes alone, and
// a long pair with the same length and the same first 19 bytes, which only the kept keys in the
// arena tell apart.
TEST(InlineKeyHashMap, KeysOfOneHashStayApart) {
  const std::pair<std::string, std::string> pairs[] = {
      {"k00003dcf", "k0002cd08"},
      {"a key longer than a slot holds 0009234c", "a key longer than a slot holds 00312000"},
  };
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(a);
    ASSERT_EQ(murmurhash2(bytes(a)), murmurhash2(bytes(b)));
    InlineKeyHashMap map;
    map.mutate_or_create<uint32_t>(bytes(a), count_up);
    map.mutate_or_create<uint32_t>(bytes(a), count_up);
    EXPECT_EQ(map.mutate_or_create<uint32_t>(bytes(b), count_up), 1u);
    EXPECT_EQ(map.len(), 2u);
    EXPECT_EQ(map.get<uint32_t>(bytes(a)), 2u);
    EXPECT_EQ(map.get<uint32_t>(bytes(b)), 1u);
    EXPECT_EQ(contents(map), (std::map<std::string, uint32_t>{{a, 2}, {b, 1}}));
  }
}

// The table's growth follows the arena map's rule: a new map of 4 slots doubles before the third
// insertion, even one that finds its key; a map made large keeps few slots, while its capacity
// and its memory figure count the table it was made with.
TEST(InlineKeyHashMap, GrowsByTheArenaMapsRule) {
  InlineKeyHashMap small;
  EXPECT_EQ(small.capacity(), 4u);
  small.mutate_or_create<uint32_t>(bytes("a"), count_up);
  small.mutate_or_create<uint32_t>(bytes("b"), count_up);
  EXPECT_EQ(small.capacity(), 4u);
  EXPECT_EQ(small.mutate_or_create<uint32_t>(bytes("a"), count_up), 2u);
  EXPECT_EQ(small.capacity(), 8u);

  constexpr size_t kCapacity = size_t{1} << 14;
  InlineKeyHashMap map = InlineKeyHashMap::with_capacity(kCapacity + 5);
  EXPECT_EQ(map.capacity(), kCapacity);
  // 4096 slots of 32 bytes are below the 8 bytes a slot of the capacity counts; the arena's
  // first page is counted from the start.
  EXPECT_EQ(map.mem_usage(), kCapacity * 8 + PAGE_SIZE);
  for (uint32_t i = 0; 2 * map.len() < kCapacity; ++i)
    map.mutate_or_create<uint32_t>(bytes("k" + std::to_string(i)), count_up);
  EXPECT_EQ(map.capacity(), kCapacity);
  map.mutate_or_create<uint32_t>(bytes("k0"), count_up);
  EXPECT_EQ(map.capacity(), 2 * kCapacity);
  // Now every slot of the capacity is kept, at 32 bytes.
  EXPECT_EQ(map.mem_usage(), 2 * kCapacity * 32 + map.arena().mem_usage());
  EXPECT_EQ(map.get<uint32_t>(bytes("k0")), 2u);
  expect_zero_capacity_refused<InlineKeyHashMap>();
}

// Values lie in the arena in the order their keys came, each of its own type's size; keys of up
// to 23 bytes take no arena space, a longer key is kept whole before its value.
TEST(InlineKeyHashMap, ValuesInArrivalOrderAndLongKeysKept) {
  InlineKeyHashMap map;
  struct Wide {
    uint32_t a, b, c;
  };
  map.mutate_or_create<uint32_t>(bytes("first"), [](std::optional<uint32_t>) { return 7u; });
  map.mutate_or_create<Wide>(bytes(std::string(23, 'x')), [](std::optional<Wide>) {
    return Wide{1, 2, 3};
  });
  const std::string long_key(24, 'y');
  map.mutate_or_create<uint32_t>(bytes(long_key), [](std::optional<uint32_t>) { return 9u; });
  EXPECT_EQ(*map.get_value_addr(bytes("first")), Addr{0});
  EXPECT_EQ(*map.get_value_addr(bytes(std::string(23, 'x'))), Addr{4});
  // 2 length bytes and the 24 key bytes at 16, then the value.
  EXPECT_EQ(*map.get_value_addr(bytes(long_key)), Addr{16 + 2 + 24});
  const uint8_t* kept = map.arena().ptr(Addr{16});
  EXPECT_EQ(kept[0], 24);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept + 2), 24), long_key);
  EXPECT_EQ(map.get<Wide>(bytes(std::string(23, 'x')))->c, 3u);
}

TEST(InlineKeyHashMap, KeysAreCutTo65535BytesAndTheEmptyKeyIsAKey) {
  InlineKeyHashMap map;
  std::string key(70000, 'k');
  key[65535] = 'X';  // beyond the cut
  std::string other = key;
  other[69999] = 'Y';
  map.mutate_or_create<uint32_t>(bytes(key), count_up);
  EXPECT_EQ(map.mutate_or_create<uint32_t>(bytes(other), count_up), 2u);
  EXPECT_EQ(map.get<uint32_t>(bytes(key.substr(0, 65535))), 2u);
  EXPECT_EQ(map.get<uint32_t>(bytes(key)), std::nullopt);  // get does not cut
  map.mutate_or_create<uint32_t>({}, count_up);
  map.mutate_or_create<uint32_t>({}, count_up);
  EXPECT_EQ(map.get<uint32_t>({}), 2u);
  EXPECT_EQ(map.len(), 2u);
  const auto all = contents(map);
  EXPECT_EQ(all.at(""), 2u);
  EXPECT_EQ(all.at(key.substr(0, 65535)), 2u);
}

// Releasing the table leaves the arena: every value at the address the map gave, long keys too.
TEST(InlineKeyHashMap, ReleasingTheTableKeepsTheArena) {
  InlineKeyHashMap map;
  std::map<std::string, Addr> addrs;
  for (uint32_t i = 0; i < 5000; ++i) {
    const std::string key =
        i % 3 == 0 ? std::string(30, 'l') + std::to_string(i) : std::to_string(i);
    map.mutate_or_create<uint32_t>(bytes(key), [&](std::optional<uint32_t>) { return i * 7; });
    addrs[key] = *map.get_value_addr(bytes(key));
  }
  ASSERT_EQ(map.len(), 5000u);
  map.release_table();
  EXPECT_EQ(map.len(), 0u);
  size_t visited = 0;
  map.for_each([&](std::span<const uint8_t>, Addr) { ++visited; });
  EXPECT_EQ(visited, 0u);
  for (const auto& [key, addr] : addrs) {
    const uint32_t i = static_cast<uint32_t>(std::stoul(key.substr(key[0] == 'l' ? 30 : 0)));
    EXPECT_EQ(map.arena().read<uint32_t>(addr), i * 7) << key;
  }
  const uint8_t* kept = map.arena().ptr(Addr{0});  // the first long key, "lll...0"
  EXPECT_EQ(kept[0], 31);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept + 2), 31), std::string(30, 'l') + "0");
}

}  // namespace
}  // namespace kestrow_stacker
