/*
 * Checks reading: which byte strings open as a transducer, and what look-ups, bounded streams,
 * automaton searches, unions and the map built from terms return. Transducers are made with the
 * builder, sometimes edited byte by byte, then opened; results are compared with fixed tables or
 * with a std::map kept alongside. The last tests damage or cut the bytes, where what counts is
 * that reading stays in bounds and ends, not which values come out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "test_util.h"

namespace kestrow_fst {
namespace {

using namespace kestrow_fst::testing;
using KV = std::vector<std::pair<std::string, uint64_t>>;

const KV CAT_CATS_DOG = {{"cat", 0}, {"cats", 1}, {"dog", 2}};

TEST(FstOpen, LengthVersionAndRootChecks) {
  // A transducer holding only the empty key with output 0 needs no node, so it is just header and
  // footer: 32 bytes, the shortest input that opens.
  std::vector<uint8_t> bytes32 = build({{"", 0}});
  ASSERT_EQ(bytes32.size(), 32u);
  {
    auto fst = raw::Fst::from_vec(bytes32);
    ASSERT_TRUE(fst.has_value());
    EXPECT_EQ(fst->get(b("")), 0u);
    EXPECT_EQ(fst->get(b("a")), std::nullopt);
    EXPECT_EQ(fst->len(), 1u);
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    raw::error::Error::Kind kind;
  };
  auto with_version = [&](uint64_t v) {
    auto copy = build(CAT_CATS_DOG);
    copy[0] = static_cast<uint8_t>(v);
    return copy;
  };
  // A zero byte after the header gives 33 bytes while the footer still says root 0. Root 0 is
  // accepted only when there are no node bytes at all, that is at exactly 32.
  auto root0_33 = bytes32;
  root0_33.insert(root0_33.begin() + 16, 0);
  const Case cases[] = {
      {"31 bytes", std::vector<uint8_t>(bytes32.begin(), bytes32.end() - 1),
       raw::error::Error::Kind::NotAnFst},
      {"empty", {}, raw::error::Error::Kind::NotAnFst},
      {"root 0 with 33 bytes", root0_33, raw::error::Error::Kind::NotAnFst},
      {"version 0", with_version(0), raw::error::Error::Kind::VersionMismatch},
      {"version 3", with_version(3), raw::error::Error::Kind::VersionMismatch},
  };
  for (const Case& c : cases) {
    auto fst = raw::Fst::from_vec(c.bytes);
    ASSERT_FALSE(fst.has_value()) << c.name;
    ASSERT_EQ(fst.error().fst_error()->kind(), c.kind) << c.name;
    if (c.kind == raw::error::Error::Kind::VersionMismatch) {
      EXPECT_EQ(fst.error().fst_error()->expected_version(), 2u);
    }
  }
  // The type word is kept, not checked.
  auto typed = build(CAT_CATS_DOG);
  typed[8] = 9;
  auto fst = raw::Fst::from_vec(typed);
  ASSERT_TRUE(fst.has_value());
  EXPECT_EQ(fst->meta().ty, 9u);
  EXPECT_EQ(fst->get(b("cats")), 1u);
}

TEST(FstOpen, VersionOneHasNoIndex) {
  // A version-2 root of 40 transitions, with its 256-byte index cut out, read as version 1.
  KV keys;
  for (int i = 0; i < 40; ++i) keys.emplace_back(std::string(1, static_cast<char>('0' + i)), i * 3);
  auto v2 = build(keys);
  const uint64_t root = footer_word(v2, 8);
  const size_t sizes_at = root - 1;  // 40 transitions: count in the state byte
  // Keep everything up to the end of the inputs, then append the sizes and state bytes from above
  // the index. The root is the only node and its inputs and outputs stay where they were, so
  // beyond this only the root address and the version have to change.
  std::vector<uint8_t> v1(v2.begin(), v2.begin() + (sizes_at - 256));
  v1.insert(v1.end(), v2.begin() + sizes_at, v2.end() - 16);
  for (int i = 0; i < 8; ++i) v1.push_back(v2[v2.size() - 16 + i]);
  // The state byte moved down by the 256 removed bytes, and the footer must follow it.
  const uint64_t new_root = root - 256;
  for (int i = 0; i < 8; ++i) v1.push_back(static_cast<uint8_t>(new_root >> (8 * i)));
  v1[0] = 1;
  const raw::Fst fst = open(v1);
  EXPECT_EQ(fst.meta().version, 1u);
  for (const auto& [k, v] : keys) EXPECT_EQ(fst.get(b(k)), v) << k;
  EXPECT_EQ(fst.get(b("z")), std::nullopt);
  auto stream = raw::range(fst).into_stream();
  EXPECT_EQ(collect(stream), keys);
  // The same bytes labelled version 2 would look for an index that is not there.
  v1[0] = 2;
  const raw::Fst wrong = open(v1);
  // The wrong look-up may find nothing or another value; only the correct output, 5 * 3 = 15, is
  // ruled out.
  EXPECT_NE(wrong.get(b("5")), std::optional<uint64_t>(15));
}

TEST(FstGet, Lookups) {
  const raw::Fst fst = open(build(CAT_CATS_DOG));
  // The misses fail in different ways: ca and c end on nodes that are not final, dogs and catz
  // leave the path after a complete key, e has no transition at the root, and the empty key would
  // need a final root.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"cat", 0},
      {"cats", 1},
      {"dog", 2},
      {"ca", std::nullopt},
      {"dogs", std::nullopt},
      {"", std::nullopt},
      {"c", std::nullopt},
      {"catz", std::nullopt},
      {"e", std::nullopt},
  };
  for (auto [key, expected] : cases) EXPECT_EQ(fst.get(b(key)), expected) << key;
  EXPECT_EQ(fst.empty_final_output(), std::nullopt);
  // Here the root is itself final with output 7, which must not be added to the output of a.
  const raw::Fst with_empty = open(build({{"", 7}, {"a", 1}}));
  EXPECT_EQ(with_empty.get(b("")), 7u);
  EXPECT_EQ(with_empty.empty_final_output(), 7u);
  EXPECT_EQ(with_empty.get(b("a")), 1u);
  EXPECT_EQ(open(build({{"", 7}})).get(b("")), 7u);
}

TEST(FstGet, OutputsMatchReferenceForRandomKeys) {
  // Random keys with random outputs exercise the moving of outputs down shared prefixes.
  std::mt19937_64 rng(1);
  std::map<std::string, uint64_t> ref;
  for (int i = 0; i < 5000; ++i) {
    std::string key(rng() % 12, '\0');
    for (char& c : key) c = static_cast<char>("abcQ\xff\x00"[rng() % 6]);
    // Shifting by 0 to 63 bits spreads the outputs over all widths, from a single bit to 8 bytes.
    const int shift = static_cast<int>(rng() % 64);
    ref[key] = rng() >> shift;
  }
  // The map orders strings by unsigned byte value, the order the builder demands, so 0xFF sorts
  // after the letters.
  const KV keys(ref.begin(), ref.end());
  const raw::Fst fst = open(build(keys));
  EXPECT_EQ(fst.len(), keys.size());
  for (const auto& [k, v] : keys) ASSERT_EQ(fst.get(b(k)), v) << k.size();
  for (int i = 0; i < 2000; ++i) {
    std::string key(rng() % 12, '\0');
    for (char& c : key) c = static_cast<char>("abcdQ\xff\x00"[rng() % 7]);
    auto it = ref.find(key);
    ASSERT_EQ(fst.get(b(key)),
              it == ref.end() ? std::nullopt : std::optional<uint64_t>(it->second));
  }
  auto stream = raw::range(fst).into_stream();
  EXPECT_EQ(collect(stream), keys);
}

struct BoundSpec {
  enum Kind { None, Ge, Gt, Le, Lt } kind;
  std::string key;
};

template <typename Builder>
void apply(Builder& sb, const BoundSpec& s) {
  switch (s.kind) {
    case BoundSpec::Ge:
      sb.ge(b(s.key));
      break;
    case BoundSpec::Gt:
      sb.gt(b(s.key));
      break;
    case BoundSpec::Le:
      sb.le(b(s.key));
      break;
    case BoundSpec::Lt:
      sb.lt(b(s.key));
      break;
    case BoundSpec::None:
      break;
  }
}

TEST(FstStream, BoundsTable) {
  const raw::Fst fst = open(build(CAT_CATS_DOG));
  const raw::Fst with_empty = open(build({{"", 4}, {"a", 1}, {"ab", 2}, {"b", 3}}));
  const raw::Fst empty = open(build({}));
  struct Case {
    const raw::Fst* fst;
    BoundSpec lo, hi;
    KV expected;
  };
  using B = BoundSpec;
  // A bound need not be a key. Gt ca still yields cat, because cat sorts after its own prefix; Ge
  // cb leaves the tree at b and goes on with dog; Lt with an empty key excludes even the empty
  // key; and a lower bound above the upper one gives an empty result rather than an error.
  const Case cases[] = {
      {&fst, {B::None, ""}, {B::None, ""}, CAT_CATS_DOG},
      {&fst, {B::Ge, "cat"}, {B::None, ""}, {{"cat", 0}, {"cats", 1}, {"dog", 2}}},
      {&fst, {B::Gt, "cat"}, {B::None, ""}, {{"cats", 1}, {"dog", 2}}},
      {&fst, {B::Ge, "cb"}, {B::None, ""}, {{"dog", 2}}},
      {&fst, {B::Ge, "ca"}, {B::None, ""}, CAT_CATS_DOG},
      {&fst, {B::Gt, "ca"}, {B::None, ""}, CAT_CATS_DOG},
      {&fst, {B::Gt, "cats"}, {B::None, ""}, {{"dog", 2}}},
      {&fst, {B::Ge, "a"}, {B::None, ""}, CAT_CATS_DOG},
      {&fst, {B::None, ""}, {B::Lt, "dog"}, {{"cat", 0}, {"cats", 1}}},
      {&fst, {B::None, ""}, {B::Le, "dog"}, CAT_CATS_DOG},
      {&fst, {B::None, ""}, {B::Le, "cats"}, {{"cat", 0}, {"cats", 1}}},
      {&fst, {B::None, ""}, {B::Lt, "cats"}, {{"cat", 0}}},
      {&fst, {B::Gt, "cat"}, {B::Lt, "dog"}, {{"cats", 1}}},
      {&fst, {B::Ge, "dogs"}, {B::None, ""}, {}},
      {&fst, {B::Ge, "z"}, {B::None, ""}, {}},
      {&fst, {B::None, ""}, {B::Lt, ""}, {}},
      {&fst, {B::Ge, "dog"}, {B::Lt, "cat"}, {}},
      {&fst, {B::Ge, ""}, {B::None, ""}, CAT_CATS_DOG},
      {&with_empty, {B::None, ""}, {B::None, ""}, {{"", 4}, {"a", 1}, {"ab", 2}, {"b", 3}}},
      {&with_empty, {B::Ge, ""}, {B::Le, ""}, {{"", 4}}},
      {&with_empty, {B::Gt, ""}, {B::None, ""}, {{"a", 1}, {"ab", 2}, {"b", 3}}},
      {&with_empty, {B::None, ""}, {B::Lt, ""}, {}},
      {&with_empty, {B::None, ""}, {B::Lt, "a"}, {{"", 4}}},
      {&with_empty, {B::Ge, "a"}, {B::None, ""}, {{"a", 1}, {"ab", 2}, {"b", 3}}},
      {&empty, {B::None, ""}, {B::None, ""}, {}},
      {&empty, {B::Ge, "a"}, {B::None, ""}, {}},
  };
  int i = 0;
  for (const Case& c : cases) {
    auto sb = raw::range(*c.fst);
    apply(sb, c.lo);
    apply(sb, c.hi);
    auto stream = sb.into_stream();
    EXPECT_EQ(collect(stream), c.expected) << "case " << i;
    EXPECT_FALSE(stream.next().has_value()) << "case " << i << ": a finished stream stays finished";
    ++i;
  }
}

// Accepts keys that start with a prefix; counts its transitions to show pruning.
struct PrefixAutomaton {
  std::string prefix;
  // Mutable since accept is const. The test reads the count from its own object, so a stream must
  // work on that object and not on a copy.
  mutable size_t accepts = 0;
  struct State {
    int pos;  // matched bytes, -1 once the key has left the prefix
  };
  State start() const { return {0}; }
  State accept(State s, uint8_t byte) const {
    ++accepts;
    if (s.pos < 0) return s;
    // Once the whole prefix has matched, the position stays put, so any longer key matches too.
    if (static_cast<size_t>(s.pos) >= prefix.size()) return s;
    // With prefix cat, the key cab goes 0, 1, 2, -1, and from there may_match lets the stream drop
    // the subtree.
    return State{static_cast<uint8_t>(prefix[s.pos]) == byte ? s.pos + 1 : -1};
  }
  bool is_match(State s) const { return s.pos >= 0 && static_cast<size_t>(s.pos) >= prefix.size(); }
  bool may_match(State s) const { return s.pos >= 0; }
};

TEST(FstStream, AutomatonFiltersAndPrunes) {
  const raw::Fst fst =
      open(build({{"", 9}, {"ca", 5}, {"cat", 0}, {"cats", 1}, {"dog", 2}, {"dot", 3}}));
  // ca is a key with output 5 but stops one byte short of the prefix, so it is left out, and its
  // output must not leak into cat, which has 0.
  PrefixAutomaton cat{"cat"};
  auto s1 = raw::search(fst, cat).into_stream();
  EXPECT_EQ(collect(s1), (KV{{"cat", 0}, {"cats", 1}}));
  // d... is pruned at its first byte: only c, a, t, s and d are ever accepted.
  EXPECT_EQ(cat.accepts, 5u);
  PrefixAutomaton any{""};
  auto s2 = raw::search(fst, any).ge(b("cats")).into_stream();
  EXPECT_EQ(collect(s2), (KV{{"cats", 1}, {"dog", 2}, {"dot", 3}}));
  PrefixAutomaton d{"do"};
  auto s3 = raw::search(fst, d).lt(b("dot")).into_stream();
  EXPECT_EQ(collect(s3), (KV{{"dog", 2}}));
}

TEST(FstUnion, MergesStreamsByKey) {
  const raw::Fst f1 = open(build({{"a", 1}, {"b", 2}}));
  const raw::Fst f2 = open(build({{"b", 5}, {"c", 0}}));
  // A stream's index is its push position, so b comes out once, with output 2 from stream 0 and 5
  // from stream 1.
  raw::ops::OpBuilder op;
  op.push(
      std::make_unique<inner_map::StreamOutput<inner_map::Stream>>(raw::range(f1).into_stream()));
  op.push(
      std::make_unique<inner_map::StreamOutput<inner_map::Stream>>(raw::range(f2).into_stream()));
  auto u = std::move(op).into_union();
  using IV = raw::ops::IndexedValue;
  const std::vector<std::pair<std::string, std::vector<IV>>> expected = {
      {"a", {{0, 1}}}, {"b", {{0, 2}, {1, 5}}}, {"c", {{1, 0}}}};
  for (const auto& [key, values] : expected) {
    auto item = u.next();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(std::string(item->key.begin(), item->key.end()), key);
    EXPECT_EQ(std::vector<IV>(item->values.begin(), item->values.end()), values) << key;
  }
  EXPECT_FALSE(u.next().has_value());
  EXPECT_FALSE(u.next().has_value());
}

TEST(FstUnion, NoStreamsOrOnlyEmptyStreams) {
  EXPECT_FALSE(raw::ops::OpBuilder().into_union().next().has_value());
  const raw::Fst empty = open(build({}));
  raw::ops::OpBuilder op;
  op.push(std::make_unique<inner_map::Stream>(raw::range(empty).into_stream()));
  op.push(std::make_unique<inner_map::Stream>(raw::range(empty).into_stream()));
  EXPECT_FALSE(std::move(op).into_union().next().has_value());
}

TEST(FstUnion, ManyStreamsAgainstReference) {
  std::mt19937 rng(4);
  std::map<std::string, std::vector<raw::ops::IndexedValue>> ref;
  std::vector<raw::Fst> fsts;
  for (size_t s = 0; s < 5; ++s) {
    std::map<std::string, uint64_t> keys;
    for (int i = 0; i < 300; ++i) {
      // One to 4 letters out of 4 give 4 + 16 + 64 + 256 = 340 possible keys, so five streams with
      // 300 draws each share many of them.
      std::string k(1 + rng() % 4, 'a');
      for (char& c : k) c = static_cast<char>('a' + rng() % 4);
      keys[k] = rng() % 100;
    }
    for (const auto& [k, v] : keys) ref[k].push_back({s, v});
    fsts.push_back(open(build(KV(keys.begin(), keys.end()))));
  }
  raw::ops::OpBuilder op;
  // The vector has stopped growing by now, so no Fst moves while a stream made from it is in use.
  for (const auto& f : fsts)
    op.push(std::make_unique<inner_map::Stream>(raw::range(f).into_stream()));
  auto u = std::move(op).into_union();
  for (auto& [key, values] : ref) {
    auto item = u.next();
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(std::string(item->key.begin(), item->key.end()), key);
    std::vector<raw::ops::IndexedValue> got(item->values.begin(), item->values.end());
    // The first entry has the smallest output; the rest follow in ascending output order.
    ASSERT_EQ(got.size(), values.size());
    for (size_t i = 1; i < got.size(); ++i) ASSERT_LE(got[i - 1].value, got[i].value);
    auto by_index = [](const auto& a, const auto& x) { return a.index < x.index; };
    // The order between streams with equal outputs is left open, so both sides are compared by
    // index, which is unique within a key.
    std::sort(got.begin(), got.end(), by_index);
    ASSERT_EQ(got, values) << key;
  }
  EXPECT_FALSE(u.next().has_value());
}

TEST(InnerMap, FromTermsSkipsHeaderAndChecksOrder) {
  auto term = [](std::string value) {
    std::vector<uint8_t> t(5 + value.size(), 0);  // field 1, type "s", then the value
    t[3] = 1;
    t[4] = 's';
    std::copy(value.begin(), value.end(), t.begin() + 5);
    return t;
  };
  const std::vector<std::vector<uint8_t>> terms{term("apple"), term("banana"), term("cherry")};
  // Each key is the term without its first 5 bytes, so the type letter s must not turn up as a
  // key; the outputs are 0.
  auto map = inner_map::Map::from_iter(terms);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->len(), 3u);
  EXPECT_EQ(map->get(b("banana")), 0u);
  EXPECT_FALSE(map->contains_key(b("s")));
  auto s = map->stream();
  EXPECT_EQ(collect(s), (KV{{"apple", 0}, {"banana", 0}, {"cherry", 0}}));

  const std::vector<std::vector<uint8_t>> unsorted{term("b"), term("a")};
  auto bad = inner_map::Map::from_iter(unsorted);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().fst_error()->kind(), raw::error::Error::Kind::KeyOutOfOrder);
  const std::vector<std::vector<uint8_t>> repeated{term("a"), term("a")};
  EXPECT_EQ(inner_map::Map::from_iter(repeated).error().fst_error()->kind(),
            raw::error::Error::Kind::KeyRepeated);
  EXPECT_FALSE(inner_map::Map::from_bytes(std::vector<uint8_t>(10)).has_value());
}

// The index 1 gives 7919 % 1000 = 919 and so k919xq, while 3 gives 757 and so k757. The numbers
// come out scattered, so callers must sort, and the suffix gives many keys a common ending.
std::string fmt_key(int i) { return "k" + std::to_string(i * 7919 % 1000) + (i % 3 ? "xq" : ""); }

TEST(FstCorrupt, DamagedBytesNeverReadOutsideTheRange) {
  // Flipped and truncated transducers: look-ups and streams stay inside the bytes (the sanitizer
  // build checks every access) and finish; a truncated one reads as empty.
  KV keys;
  std::mt19937 rng(9);
  for (int i = 0; i < 400; ++i) keys.emplace_back(fmt_key(i), rng() % 1000);
  std::sort(keys.begin(), keys.end());
  keys.erase(
      std::unique(keys.begin(), keys.end(), [](auto& x, auto& y) { return x.first == y.first; }),
      keys.end());
  const auto good = build(keys);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<uint8_t> bad = good;
    if (trial % 3 == 0) {
      // The length is between 32 and one byte less than the original; below 32 opening would fail
      // at once.
      bad.resize(32 + rng() % (good.size() - 32));
      // keep a plausible footer so that opening succeeds
      for (int i = 0; i < 16; ++i) bad[bad.size() - 16 + i] = good[good.size() - 16 + i];
    } else {
      // One to five flips, anywhere: a hit in the header or footer may stop the transducer from
      // opening, which is allowed.
      for (int flips = 0; flips < 1 + trial % 5; ++flips)
        bad[rng() % bad.size()] ^= 1 << (rng() % 8);
    }
    const bool cut = trial % 3 == 0;
    auto fst = raw::Fst::from_vec(std::move(bad));
    // Only the truncated ones must open, as their version and footer are intact.
    ASSERT_TRUE(fst || !cut) << trial;
    if (!fst) continue;
    for (const auto& [k, v] : keys) {
      const auto found = fst->get(b(k));
      // The kept footer's root lies past the cut: it decodes as an empty node, so nothing is found.
      if (cut) {
        EXPECT_FALSE(found.has_value()) << trial << " " << k;
      }
    }
    auto stream = raw::range(*fst).ge(b("k1")).into_stream();
    // The cap stops a damaged transducer from yielding without end; staying below it shows that
    // the stream ended by itself.
    const auto ranged = collect(stream, 100000);
    auto all = raw::range(*fst).into_stream();
    const auto every = collect(all, 100000);
    EXPECT_LT(ranged.size(), 100000u) << trial;
    EXPECT_LT(every.size(), 100000u) << trial;
    if (cut) {
      EXPECT_TRUE(every.empty()) << trial;
    }
  }
}

}  // namespace
}  // namespace kestrow_fst

namespace kestrow_fst {
namespace {

using namespace kestrow_fst::testing;

TEST(FstCorrupt, TruncationAtEveryLength) {
  // A transducer cut at every length either fails to open or answers look-ups and streams without
  // reading outside its bytes.
  std::vector<std::pair<std::string, uint64_t>> keys;
  for (int i = 0; i < 60; ++i)
    keys.emplace_back("w" + std::to_string(1000 + i * 37), i * 1000003ull);
  keys.emplace_back("x", 1ull << 60);
  // The node after y gets 40 transitions, more than 32, so it carries the 256-byte index, and x
  // above has an 8-byte output; cuts thus fall inside both of these parts.
  for (int i = 0; i < 40; ++i)
    keys.emplace_back("y" + std::string(1, static_cast<char>('0' + i)), i);
  for (const auto& full : {build({{"cat", 0}, {"cats", 1}, {"dog", 2}}), build(keys)}) {
    size_t opened = 0;
    // Unlike in the test above, the footer is not put back: whatever 16 bytes end up last are read
    // as key count and root address, so a cut may open with an arbitrary root.
    for (size_t len = 0; len < full.size(); ++len) {
      auto fst = raw::Fst::from_vec(std::vector<uint8_t>(full.begin(), full.begin() + len));
      if (len < 32) {
        ASSERT_FALSE(fst.has_value()) << len;
        continue;
      }
      if (!fst) continue;
      ++opened;
      // Results are dropped since a wrong root can give any answer; the calls only have to return.
      for (const auto& [k, v] : keys) (void)fst->get(b(k));
      (void)fst->get(b("cats"));
      auto all = raw::range(*fst).into_stream();
      (void)collect(all, 100000);
      auto ranged = raw::range(*fst).ge(b("w1500")).lt(b("y2")).into_stream();
      (void)collect(ranged, 100000);
    }
    // Without this the test could pass because no cut opened at all.
    EXPECT_GT(opened, 0u);
  }
}

}  // namespace
}  // namespace kestrow_fst
