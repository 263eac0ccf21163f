// Term dictionaries: write and read back, the empty dictionary, bounded and automaton streams, the
// merger over several segments, and damaged sections refused with errors.
#include "kestrow/formats/termdict/term_dictionary.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kestrow/formats/termdict/term_merger.h"
#include "kestrow_common/serialize.h"

namespace kestrow::formats::termdict {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Ranges of consecutive ordinals touch, because the packed term-info store takes a term's end from
// the start of the next one. Ordinal 2 gives doc_freq 3, postings [14, 21) and positions [6, 9),
// so a value read under a wrong ordinal shows up.
TermInfo info_for(uint64_t ord) {
  return TermInfo{static_cast<uint32_t>(ord + 1), {ord * 7, ord * 7 + 7}, {ord * 3, ord * 3 + 3}};
}

// A ".term" section of the keys (sorted), TermInfo info_for(ordinal) each.
Bytes section_of(const std::vector<std::string>& keys) {
  kestrow_common::VecWriter out;
  auto builder = TermDictionaryBuilder::create(out);
  EXPECT_TRUE(builder.has_value());
  // Keys go in by ascending order, each followed by its value, so the loop index is both the
  // ordinal and the source of the TermInfo.
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(builder->insert_key(b(keys[i])));
    builder->insert_value(info_for(i));
  }
  EXPECT_TRUE(std::move(*builder).finish());
  (void)kestrow_common::serialize_value<uint32_t>(FST_DICTIONARY_TYPE, out.bytes());
  // The dictionary type was appended after finish(), as the last four bytes: the builder does not
  // write it, and TermDictionary::open checks it.
  return out.take();
}

TermDictionary open(const Bytes& section) {
  auto dict = TermDictionary::open(kestrow_common::FileSlice::from_vector(section));
  EXPECT_TRUE(dict.has_value()) << dict.error().to_string();
  return std::move(*dict);
}

// Drains the stream and also checks each value against its ordinal, so comparing key lists tests
// ordinals and values too. It fits only dictionaries built by section_of.
std::vector<std::string> keys_of(TermStreamer<kestrow_fst::inner_automaton::AlwaysMatch> s) {
  std::vector<std::string> keys;
  for (;;) {
    auto more = s.advance();
    EXPECT_TRUE(more.has_value());
    // An error and the regular end both stop the loop; the expectation above tells them apart by
    // failing on the error.
    if (!more || !*more) break;
    keys.emplace_back(s.key().begin(), s.key().end());
    EXPECT_EQ(s.value(), info_for(s.term_ord()));
  }
  return keys;
}

TEST(TermDictionary, KeysMapToOrdinalsAndTermInfos) {
  std::vector<std::string> keys;
  // Zero padding makes byte order agree with numeric order, as the builder needs sorted keys. A
  // thousand terms also spread over four 256-term blocks of the store.
  for (int i = 0; i < 1000; ++i) keys.push_back(fmt::format("term{:05}", i * 3));
  const TermDictionary dict = open(section_of(keys));
  EXPECT_EQ(dict.num_terms(), 1000u);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(dict.get(b(keys[i])), i);
    // The outer dereference takes the read result, the inner one the optional that says whether
    // the key exists.
    EXPECT_EQ(**dict.term_info(b(keys[i])), info_for(i));
  }
  EXPECT_FALSE(dict.get(b("term00001")).has_value());
  // An absent key is a successful read with an empty optional, not an error; hence the arrow into
  // the outer result.
  EXPECT_FALSE(dict.term_info(b("zzz"))->has_value());
  EXPECT_EQ(keys_of(dict.stream()), keys);
}

TEST(TermDictionary, EmptyDictionary) {
  const TermDictionary empty = TermDictionary::empty();
  EXPECT_EQ(empty.num_terms(), 0u);
  EXPECT_FALSE(empty.get(b("")).has_value());
  EXPECT_TRUE(keys_of(empty.stream()).empty());
  // A field with no term writes the same dictionary.
  const TermDictionary written = open(section_of({}));
  EXPECT_EQ(written.num_terms(), 0u);
  EXPECT_TRUE(keys_of(written.range().ge(b("a")).into_stream()).empty());
}

// Bounds need not be keys: ge("aa") starts at "ab", and ge("e"), past the last key, gives an empty
// stream instead of an error. Since keys_of checks values by ordinal, a stream starting at "b"
// must begin with ordinal 2, not 0.
TEST(TermDictionary, BoundedStreams) {
  const TermDictionary dict = open(section_of({"a", "ab", "b", "ba", "c", "d"}));
  using Builder = TermStreamerBuilder<kestrow_fst::inner_automaton::AlwaysMatch>;
  struct Case {
    std::function<Builder&(Builder&)> bounds;
    std::vector<std::string> expected;
  } cases[] = {
      {[](Builder& x) -> Builder& { return x.ge(b("aa")); }, {"ab", "b", "ba", "c", "d"}},
      {[](Builder& x) -> Builder& { return x.ge(b("b")); }, {"b", "ba", "c", "d"}},
      {[](Builder& x) -> Builder& { return x.gt(b("b")); }, {"ba", "c", "d"}},
      {[](Builder& x) -> Builder& { return x.le(b("b")); }, {"a", "ab", "b"}},
      {[](Builder& x) -> Builder& { return x.lt(b("b")); }, {"a", "ab"}},
      {[](Builder& x) -> Builder& { return x.gt(b("a")).lt(b("c")); }, {"ab", "b", "ba"}},
      {[](Builder& x) -> Builder& { return x.ge(b("a")).ge(b("c")); }, {"c", "d"}},
      {[](Builder& x) -> Builder& { return x.ge(b("e")); }, {}},
  };
  for (const Case& c : cases) {
    // The builder is a named local because the bound functions take and return a reference to it,
    // which into_stream is then called on.
    Builder builder = dict.range();
    EXPECT_EQ(keys_of(c.bounds(builder).into_stream()), c.expected);
  }
}

// Accepts the keys that start with a prefix.
struct PrefixAutomaton {
  std::string prefix;
  using State = std::optional<size_t>;  // bytes of the prefix matched; none once it failed
  State start() const { return size_t{0}; }
  // Once the whole prefix has matched, the state stays put, so longer keys match as well. For the
  // prefix "car", the key "cart" runs 0, 1, 2, 3, 3, while "cat" runs 0, 1, 2 and then none.
  State accept(State s, uint8_t byte) const {
    if (!s) return std::nullopt;
    if (*s >= prefix.size()) return s;
    // The cast matters for prefix bytes from 0x80 up: a signed char would be negative there and
    // never equal the unsigned byte.
    return static_cast<uint8_t>(prefix[*s]) == byte ? State(*s + 1) : std::nullopt;
  }
  bool is_match(State s) const { return s && *s >= prefix.size(); }
  // Differs from is_match for a key such as "ca": two of three bytes matched, so it is no match
  // itself, yet longer keys below it can be. A none state lets the search skip everything below.
  bool may_match(State s) const { return s.has_value(); }
};

TEST(TermDictionary, AutomatonStreamsKeepTheAutomatonAlive) {
  const TermDictionary dict = open(section_of({"ca", "car", "cart", "cat", "dog"}));
  // The lambda ends the life of both the builder and the local shared_ptr, so the streamer must
  // hold the automaton itself. The dictionary outlives the streamer.
  auto streamer = [&] {
    return dict.search(std::make_shared<const PrefixAutomaton>(PrefixAutomaton{"car"}))
        .into_stream();
  }();
  std::vector<std::pair<std::string, uint64_t>> found;
  while (*streamer.advance())
    found.emplace_back(std::string(streamer.key().begin(), streamer.key().end()),
                       streamer.term_ord());
  // Ordinals count all keys of the dictionary, not just the matches: "ca" is 0, so "car" is 1.
  EXPECT_EQ(found, (std::vector<std::pair<std::string, uint64_t>>{{"car", 1}, {"cart", 2}}));
  // Advancing again after the end still reports the end.
  EXPECT_FALSE(*streamer.advance());
}

TEST(TermMerger, UnionOfSegmentsWithPairsBySegment) {
  const TermDictionary seg0 = open(section_of({"a", "b", "d"}));
  const TermDictionary seg1 = open(section_of({"b", "c"}));
  const TermDictionary seg2 = open(section_of({}));
  std::vector<TermMerger::Streamer> streams;
  // The position in this vector becomes the segment number in the pairs and the index for
  // dictionary().
  streams.push_back(seg0.stream());
  streams.push_back(seg1.stream());
  streams.push_back(seg2.stream());
  TermMerger merger(std::move(streams));
  using Pairs = std::vector<std::pair<size_t, uint64_t>>;
  std::vector<std::pair<std::string, Pairs>> seen;
  while (merger.advance()) {
    const auto m = merger.matching_segments();
    seen.emplace_back(std::string(merger.key().begin(), merger.key().end()),
                      Pairs(m.begin(), m.end()));
  }
  // Each pair is a segment and the ordinal within that segment: "b" is ordinal 1 in segment 0 but
  // 0 in segment 1. The empty segment 2 adds no pair.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Pairs>>{
                      {"a", {{0, 0}}}, {"b", {{0, 1}, {1, 0}}}, {"c", {{1, 1}}}, {"d", {{0, 2}}}}));
  EXPECT_FALSE(merger.advance());
  // Segment 1 holds "b" and "c", so its ordinal 1 is "c".
  EXPECT_EQ(*merger.dictionary(1).term_info_from_ord(1), info_for(1));
}

TEST(TermDictionary, FooterErrorsCarryTheirMessages) {
  const Bytes good = section_of({"a", "b"});
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    kestrow_common::IoErrorKind kind;
    std::string message;  // empty: any message
  } cases[] = {
      {"dictionary type 2", [](Bytes& s) { s[s.size() - 4] = 2; },
       kestrow_common::IoErrorKind::Other, "Unsuported dictionary type, expected 1, found 2"},
      {"fst version 3", [](Bytes& s) { s[s.size() - 8] = 3; }, kestrow_common::IoErrorKind::Other,
       "Unsuported fst version, expected 1, found 3"},
      {"three bytes", [](Bytes& s) { s.resize(3); }, kestrow_common::IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"no version footer", [](Bytes& s) { s.erase(s.begin(), s.end() - 14); },
       kestrow_common::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"store length past the section",
       [](Bytes& s) {
         // The version starts eight bytes before the end, so these two bytes belong to the length
         // ahead of it; with 0xFF there it far exceeds the section.
         s[s.size() - 12] = 0xFF;
         s[s.size() - 11] = 0xFF;
       },
       kestrow_common::IoErrorKind::InvalidData, ""},
      {"fst header", [](Bytes& s) { s[0] = 9; }, kestrow_common::IoErrorKind::InvalidData, ""},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh copy, so the faults do not add up.
    Bytes section = good;
    c.damage(section);
    auto dict = TermDictionary::open(kestrow_common::FileSlice::from_vector(section));
    ASSERT_FALSE(dict.has_value()) << c.name;
    EXPECT_EQ(dict.error().kind, c.kind) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(dict.error().message, c.message);
    }
  }
  // The first byte lies in the FST, which opens the section. Only the start of the message is
  // fixed here, so the detail after it may change.
  Bytes fst_damaged = good;
  fst_damaged[0] = 9;
  auto dict = TermDictionary::open(kestrow_common::FileSlice::from_vector(fst_damaged));
  EXPECT_TRUE(dict.error().message.starts_with("Fst data is corrupted: ")) << dict.error().message;
}

TEST(TermDictionary, AnOrdinalPastTheStoreIsAnError) {
  // An FST of two keys over a store of one term.
  kestrow_common::VecWriter out;
  auto builder = TermDictionaryBuilder::create(out);
  ASSERT_TRUE(builder->insert_key(b("a")));
  builder->insert_value(info_for(0));
  // This key gets no value, which leaves the store one term short; finish() still succeeds.
  ASSERT_TRUE(builder->insert_key(b("b")));
  ASSERT_TRUE(std::move(*builder).finish());
  (void)kestrow_common::serialize_value<uint32_t>(1, out.bytes());
  const TermDictionary dict = open(out.bytes());
  // The look-up of an ordinal uses the FST alone and so succeeds; only reading the term info
  // reaches the short store.
  EXPECT_EQ(dict.get(b("b")), 1u);
  EXPECT_FALSE(dict.term_info(b("b")).has_value());
  auto stream = dict.stream();
  EXPECT_TRUE(*stream.advance());
  // The second step fails with an error instead of reporting the end, so a caller cannot take the
  // stream for complete.
  EXPECT_FALSE(stream.advance().has_value());
}

TEST(TermDictionary, CutSectionsAreRefusedAndFlippedOnesNeverReadOutside) {
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back(fmt::format("k{:04}", i * 7));
  const Bytes good = section_of(keys);
  for (size_t len = 0; len < good.size(); ++len) {
    const Bytes cut(good.begin(), good.begin() + len);
    EXPECT_FALSE(TermDictionary::open(kestrow_common::FileSlice::from_vector(cut)).has_value())
        << len;
  }
  // A flipped byte may go unnoticed; look-ups and streams of such a dictionary stay inside its
  // bytes (the sanitizer build checks every access), and its stream comes to an end or an error.
  std::mt19937 rng(3);
  for (int round = 0; round < 2000; ++round) {
    Bytes section = good;
    // The XOR operand runs from 1 to 255 and is never 0, so the chosen byte really changes. The
    // fixed seed makes a failing round repeatable.
    section[rng() % section.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    auto dict = TermDictionary::open(kestrow_common::FileSlice::from_vector(section));
    if (!dict) continue;
    // The first key, one from the middle (index 100) and the last, k2093.
    for (const auto& k : {std::string("k0000"), std::string("k0700"), keys.back()}) {
      (void)dict->term_info(b(k));
    }
    auto s = dict->stream();
    bool ended = false;
    // The good dictionary has 300 keys; the cap of 1000 steps turns a stream that loops on damaged
    // data into a failure instead of a hang.
    for (int n = 0; n < 1000 && !ended; ++n) {
      auto more = s.advance();
      ended = !more || !*more;
    }
    EXPECT_TRUE(ended) << "round " << round;
  }
}

}  // namespace
}  // namespace kestrow::formats::termdict
