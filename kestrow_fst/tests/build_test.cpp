/*
 * Pins the exact bytes the builder writes and how it reports failure. Keys go in sorted order, the
 * finished stream is compared with hand-written bytes or taken apart from its footer, and rejected
 * keys and failing sinks must surface as the right kind of error. The byte layout behind these
 * checks is a 16-byte header, then nodes with children before parents, then the key count and the
 * root address as two 8-byte words.
 */
#include <gtest/gtest.h>

#include "kestrow_common/writer.h"
#include "test_util.h"

namespace kestrow_fst {
namespace {

using namespace kestrow_fst::testing;

const std::vector<uint8_t> HEADER = hex("02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> u64le(uint64_t v) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

TEST(FstBuild, GoldenStreams) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> keys;
    std::vector<uint8_t> expected;
  };
  // A node's address is that of its last byte, the state byte. With ab and cb, the shared node
  // fills bytes 16 to 18 and the root 19 to 26, so the footer says 26; the root's two deltas are
  // both 1, since 19 - 1 = 18. The lone empty key with output 0 needs no node at all and has root
  // 0.
  const Case cases[] = {
      {"cat cats dog",
       {{"cat", 0}, {"cats", 1}, {"dog", 2}},
       concat({HEADER, hex("00 01 00 73 11 41  c1  c5  00 10 97  c4  02 00 01 05 64 63 11 02"),
               u64le(3), u64le(35)})},
      {"shared suffix node",
       {{"ab", 0}, {"cb", 1}},
       concat({HEADER, hex("00 10 9a  01 00 01 01 63 61 11 02"), u64le(2), u64le(26)})},
      {"no keys", {}, concat({HEADER, hex("00 00 00"), u64le(0), u64le(18)})},
      {"empty key with 0", {{"", 0}}, concat({HEADER, u64le(1), u64le(0)})},
      {"empty key with 7", {{"", 7}}, concat({HEADER, hex("07 01 00 40"), u64le(1), u64le(19)})},
      {"uncommon input byte",
       {{"Q", 0}},
       concat({HEADER, hex("00 10 51 80"), u64le(1), u64le(19)})},
      {"input 0xFF", {{"\xff", 0}}, concat({HEADER, hex("00 10 ff 80"), u64le(1), u64le(19)})},
      // after Q: one transition a (code 5) to the empty node; root: adjacent with the stored input
      // Q
      {"adjacent with stored input",
       {{"Qa", 0}},
       concat({HEADER, hex("00 10 85  51 c0"), u64le(1), u64le(20)})},
      // an output of 2^56 takes 8 bytes
      {"wide output",
       {{"a", 1ull << 56}},
       concat({HEADER, hex("00 00 00 00 00 00 00 01 00 18 85"), u64le(1), u64le(26)})},
      // a then ab: the node after a is final and keeps its transition on b
      {"prefix key",
       {{"a", 3}, {"ab", 5}},
       concat({HEADER, hex("00 02 00 62 11 41  03 01 11 85"), u64le(2), u64le(25)})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build(c.keys), c.expected) << c.name;
  }
}

TEST(FstBuild, TransitionCountForms) {
  // Keys = the single bytes 0..n-1, all outputs 0: a root with n transitions to the empty node.
  for (int n : {1, 2, 31, 32, 33, 63, 64, 200, 256}) {
    std::vector<std::pair<std::string, uint64_t>> keys;
    for (int i = 0; i < n; ++i) keys.emplace_back(std::string(1, static_cast<char>(i)), 0);
    const auto bytes = build(keys);
    const uint64_t root = footer_word(bytes, 8);
    // The root is the only node and starts right after the 16-byte header; its address is that of
    // its last byte.
    const size_t node_len = root + 1 - 16;
    // A single transition has its own compact form, so the general layout below does not apply.
    if (n == 1) {
      EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.end() - 16), hex("00 10 00 80"));
      continue;
    }
    const bool has_index = n > 32;
    const bool has_count = n >= 64;
    // One input and one delta byte per transition, then the optional index, the sizes byte, the
    // optional count byte and the state byte. For n = 33 that is 66 + 256 + 1 + 0 + 1 = 324.
    EXPECT_EQ(node_len, 2u * n + (has_index ? 256 : 0) + 1 + (has_count ? 1 : 0) + 1) << n;
    EXPECT_EQ(bytes[root], n <= 63 ? n : 0) << n;  // state byte
    if (has_count) {
      // 256 does not fit in a byte and is stored as 1, which stays unambiguous because a real
      // count of 1 needs no count byte.
      EXPECT_EQ(bytes[root - 1], n == 256 ? 1 : n) << n;
    }
    const size_t sizes_at = root - 1 - (has_count ? 1 : 0);
    EXPECT_EQ(bytes[sizes_at], 0x10) << n;  // T = 1, no outputs
    // inputs in descending order just below the index or the sizes byte
    const size_t inputs_end = sizes_at - (has_index ? 256 : 0);
    for (int i = 0; i < n; ++i) EXPECT_EQ(bytes[inputs_end - 1 - i], i) << n;
    if (has_index) {
      // The index maps an input byte to its transition number, with 255 for a missing byte. At n =
      // 256 the entry 255 is also the real number of the last transition, so the look-ups below
      // must still find byte 255.
      for (int v = 0; v < 256; ++v) EXPECT_EQ(bytes[inputs_end + v], v < n ? v : 255) << n;
    }
    const raw::Fst fst = open(bytes);
    for (int i = 0; i < 256; ++i) {
      const uint8_t key = static_cast<uint8_t>(i);
      EXPECT_EQ(fst.get(std::span(&key, 1)).has_value(), i < n) << n << " " << i;
    }
  }
}

TEST(FstBuild, KeyOrderErrors) {
  struct Case {
    std::vector<std::string> keys;
    raw::error::Error::Kind kind;
    std::string message;
  };
  // The last key of each list is the one that must fail. Keys holding the byte 0xFF are printed as
  // lists of byte values, and the explicit length 2 keeps the zero byte that a C string would
  // lose.
  const Case cases[] = {
      {{"b", "a"},
       raw::error::Error::Kind::KeyOutOfOrder,
       "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\ninserted in "
       "lexicographic order."},
      {{"a", ""},
       raw::error::Error::Kind::KeyOutOfOrder,
       "Error inserting out-of-order key: . (Previous key was a.) Keys must be\ninserted in "
       "lexicographic order."},
      {{"", ""}, raw::error::Error::Kind::KeyRepeated, "Error inserting duplicate key: ."},
      {{"dog", "dog"}, raw::error::Error::Kind::KeyRepeated, "Error inserting duplicate key: dog."},
      {{"\xff\xff", std::string("\xff\x00", 2)},
       raw::error::Error::Kind::KeyOutOfOrder,
       "Error inserting out-of-order key: [255, 0]. (Previous key was [255, 255].) Keys must be\n"
       "inserted in lexicographic order."},
      {{"ab", "a"},
       raw::error::Error::Kind::KeyOutOfOrder,
       "Error inserting out-of-order key: a. (Previous key was ab.) Keys must be\ninserted in "
       "lexicographic order."},
  };
  for (const Case& c : cases) {
    auto builder = raw::build::Builder<std::vector<uint8_t>>::new_type({}, 0);
    ASSERT_TRUE(builder.has_value());
    for (size_t i = 0; i + 1 < c.keys.size(); ++i) ASSERT_TRUE(builder->insert(b(c.keys[i]), 0));
    auto r = builder->insert(b(c.keys.back()), 0);
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind(), Error::Kind::Fst);
    EXPECT_EQ(r.error().fst_error()->kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().debug_string(), "Fst(" + c.message + ")");
  }
}

// The rejected keys carry output 9, so if either had touched the pending nodes or the count, the
// length or the final bytes would differ from those of a build without them.
TEST(FstBuild, RejectedKeyChangesNothing) {
  auto builder = raw::build::Builder<std::vector<uint8_t>>::new_type({}, 0);
  ASSERT_TRUE(builder->insert(b("cat"), 0));
  EXPECT_FALSE(builder->insert(b("bat"), 9));
  EXPECT_FALSE(builder->insert(b("cat"), 9));
  ASSERT_TRUE(builder->insert(b("cats"), 1));
  ASSERT_TRUE(builder->insert(b("dog"), 2));
  EXPECT_EQ(builder->len(), 3u);
  auto bytes = std::move(*builder).into_inner();
  EXPECT_EQ(*bytes, build({{"cat", 0}, {"cats", 1}, {"dog", 2}}));
}

TEST(FstBuild, VersionMismatchMessage) {
  const auto e = raw::error::Error::version_mismatch(2, 3);
  const std::string m = e.message();
  EXPECT_EQ(m.substr(0, m.find('\n')),
            "Error opening FST: expected API version 2, got API version 3.");
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 4);
  EXPECT_EQ(raw::error::Error::not_an_fst().message(),
            "Error opening FST: An unknown error occurred. This usually means you're trying\n"
            "to read data that isn't actually an encoded FST.");
}

// A sink that accepts `budget` bytes, then fails.
struct LimitedSink {
  size_t budget;
  std::vector<uint8_t> bytes;
  bool flushed = false;
  // All or nothing: a write larger than the remaining budget is refused before the budget or the
  // bytes change, and an exact fit is accepted.
  kestrow_common::IoResult<void> write_all(std::span<const uint8_t> b) {
    if (b.size() > budget) {
      return std::unexpected(
          kestrow_common::IoError::make(kestrow_common::IoErrorKind::Other, "sink full"));
    }
    budget -= b.size();
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  kestrow_common::IoResult<void> flush() {
    flushed = true;
    return {};
  }
};

TEST(FstBuild, SinkErrorsAreIo) {
  // A budget of 10 cannot hold the 16-byte header, so creating the builder already fails.
  auto none = raw::build::Builder<LimitedSink>::new_type(
      LimitedSink{.budget = 10, .bytes = {}, .flushed = false}, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), Error::Kind::Io);
  EXPECT_EQ(none.error().message(), "sink full");
  EXPECT_EQ(none.error().debug_string().substr(0, 3), "Io(");

  // The header leaves 4 of the 20 bytes. Inserting dog finishes the nodes below c, which take 8
  // bytes, so the failure appears on that insert.
  auto builder = raw::build::Builder<LimitedSink>::new_type(
      LimitedSink{.budget = 20, .bytes = {}, .flushed = false}, 0);
  ASSERT_TRUE(builder.has_value());
  ASSERT_TRUE(builder->insert(b("cat"), 0));  // nothing written yet
  ASSERT_TRUE(builder->insert(b("cats"), 1));
  auto r = builder->insert(b("dog"), 2);  // freezes the cat nodes: more than 4 bytes
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);

  auto ok = raw::build::Builder<LimitedSink>::new_type(
      LimitedSink{.budget = 1000, .bytes = {}, .flushed = false}, 0);
  ASSERT_TRUE(ok->insert(b("x"), 1));
  auto sink = std::move(*ok).into_inner();
  ASSERT_TRUE(sink.has_value());
  EXPECT_TRUE(sink->flushed);
  EXPECT_EQ(sink->bytes, build({{"x", 1}}));
}

TEST(FstBuild, WorksOverEngineWriters) {
  // The counting writer of the engine over a byte vector, passed by pointer.
  kestrow_common::VecWriter vec;
  auto builder = raw::build::Builder<kestrow_common::VecWriter*>::new_type(&vec, 0);
  ASSERT_TRUE(builder->insert(b("cat"), 0));
  ASSERT_TRUE(builder->insert(b("cats"), 1));
  ASSERT_TRUE(builder->insert(b("dog"), 2));
  // 16 header bytes plus the 8 bytes 00 01 00 73 11 41 c1 c5; the nodes of dog and the root can
  // still change and are not written yet.
  EXPECT_EQ(builder->bytes_written(), 24u);  // header + the nodes of cat and cats
  ASSERT_TRUE(std::move(*builder).into_inner().has_value());
  EXPECT_EQ(vec.bytes(), build({{"cat", 0}, {"cats", 1}, {"dog", 2}}));
}

}  // namespace
}  // namespace kestrow_fst
