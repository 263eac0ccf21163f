// The term-info store: goldens of a one-term store and of 256- and 257-term stores, lookups of
// every ordinal, and damaged stores refused with errors.
#include "kestrow/formats/termdict/term_info_store.h"

#include <gtest/gtest.h>

#include <random>

namespace kestrow::formats::termdict {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes serialize(const std::vector<TermInfo>& infos) {
  TermInfoStoreWriter writer;
  for (const TermInfo& info : infos) writer.write_term_info(info);
  kestrow_common::VecWriter out;
  auto len = writer.serialize(out);
  EXPECT_TRUE(len.has_value());
  // The returned length must equal the bytes written, with nothing else in the writer.
  EXPECT_EQ(*len, out.bytes().size());
  return out.take();
}

TermInfoStore open_store(const Bytes& bytes) {
  auto store = TermInfoStore::open(kestrow_common::FileSlice::from_vector(bytes));
  EXPECT_TRUE(store.has_value()) << store.error().to_string();
  return std::move(*store);
}

Bytes le64(uint64_t v) {
  Bytes b(8);
  // Copies the value as it lies in memory, so the low byte comes first on a little-endian host, as
  // the goldens expect.
  std::memcpy(b.data(), &v, 8);
  return b;
}

// Term j: doc_freq j + 1, postings [10j, 10j + 10), no positions.
std::vector<TermInfo> regular_terms(size_t n) {
  std::vector<TermInfo> infos;
  for (uint64_t j = 0; j < n; ++j) {
    infos.push_back({static_cast<uint32_t>(j + 1), {10 * j, 10 * j + 10}, {0, 0}});
  }
  return infos;
}

TEST(TermInfoStoreGolden, OneTerm) {
  const Bytes bytes = serialize({TermInfo{3, {0, 10}, {0, 0}}});
  // The header is the byte length of the block metas, then the term count. One meta takes 39
  // bytes: an 8-byte offset, the 28-byte reference and three one-byte widths.
  Bytes expected = le64(39);
  for (uint8_t b : le64(1)) expected.push_back(b);
  for (uint8_t b : le64(0)) expected.push_back(b);  // block 0 at offset 0
  // The reference in its 28-byte form.
  const Bytes ref = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0,
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0};
  expected.insert(expected.end(), ref.begin(), ref.end());
  expected.push_back(0);   // f: no term after the reference
  expected.push_back(4);   // g: width of 10
  expected.push_back(0);   // h
  expected.push_back(10);  // the end of the postings, 4 bits; positions end 0 bits
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(*open_store(bytes).get(0), (TermInfo{3, {0, 10}, {0, 0}}));
}

TEST(TermInfoStoreGolden, TwoHundredFiftySixAndTwoHundredFiftySevenTerms) {
  // Term 0 is the block's reference and is not packed, which leaves 255 terms of 12 + 0 + 9 = 21
  // bits. With the 12-bit end that makes 5367 bits, rounded up to 671 bytes.
  const Bytes full = serialize(regular_terms(256));
  // f = width of 256, g = width of 2560, h = 0; 255 × 21 + 12 bits = 671 bytes.
  ASSERT_EQ(full.size(), 16u + 39 + 671);
  EXPECT_EQ(Bytes(full.begin(), full.begin() + 16), [] {
    Bytes b = le64(39);
    for (uint8_t x : le64(256)) b.push_back(x);
    return b;
  }());
  // The widths follow the 8-byte offset and the 28-byte reference, hence 36.
  EXPECT_EQ(Bytes(full.begin() + 16 + 36, full.begin() + 16 + 39), (Bytes{9, 12, 0}));
  // Fields fill the bits from the low end up: 10 + (2 << 12) + (20 << 21) + (3 << 33) =
  // 0x60280200A, stored lowest byte first.
  const size_t packed = 16 + 39;
  // Term 1: start 10 (12 bits), doc_freq 2 (9 bits); term 2: start 20, doc_freq 3.
  EXPECT_EQ(Bytes(full.begin() + packed, full.begin() + packed + 5),
            (Bytes{0x0A, 0x20, 0x80, 0x02, 0x06}));
  // The top bit of term 255's doc_freq 256, then the end 2560 of the last term.
  EXPECT_EQ(Bytes(full.end() - 2, full.end()), (Bytes{0x04, 0x50}));

  const Bytes more = serialize(regular_terms(257));
  // The 257th term opens a second block: a second meta makes 78 bytes, and its packed part is a
  // single byte. Block 0 still takes 671 bytes, as it keeps its own end.
  ASSERT_EQ(more.size(), 16u + 78 + 671 + 1);
  const size_t meta1 = 16 + 39;
  // Block 1's offset counts from the start of the packed data, where block 0 fills bytes 0 to 670.
  EXPECT_EQ(Bytes(more.begin() + meta1, more.begin() + meta1 + 8), le64(671));
  // Block 1's reference: term 256 itself, doc_freq 257 at postings 2560.
  EXPECT_EQ(Bytes(more.begin() + meta1 + 8, more.begin() + meta1 + 20),
            (Bytes{0x01, 0x01, 0, 0, 0x00, 0x0A, 0, 0, 0, 0, 0, 0}));
  // The one packed value is the end relative to the reference's start: 2570 - 2560 = 10, which
  // needs 4 bits.
  EXPECT_EQ(Bytes(more.begin() + meta1 + 36, more.begin() + meta1 + 39), (Bytes{0, 4, 0}));
  EXPECT_EQ(more.back(), 10);

  const TermInfoStore store = open_store(more);
  const auto expected = regular_terms(257);
  for (uint64_t ord = 0; ord < 257; ++ord) EXPECT_EQ(*store.get(ord), expected[ord]) << ord;
}

TEST(TermInfoStore, RandomRangesRoundTrip) {
  std::mt19937_64 rng(7);
  // The sizes sit on both sides of the 256-term block edge, and the larger ones need three and
  // four blocks.
  for (size_t n : {1, 2, 255, 256, 257, 600, 1000}) {
    std::vector<TermInfo> infos;
    // Starting above zero in most runs makes the subtraction of the reference's start matter.
    uint64_t postings = rng() % 1000, positions = rng() % 1000;
    for (size_t j = 0; j < n; ++j) {
      TermInfo info;
      // A few large values among small ones force wide fields on a whole block; zero frequencies
      // and empty ranges occur too.
      info.doc_freq = static_cast<uint32_t>(rng() % (j % 7 == 0 ? 1'000'000 : 4));
      const uint64_t p = rng() % (j % 50 == 0 ? 100'000'000 : 300);
      const uint64_t q = rng() % 3 == 0 ? 0 : rng() % 5000;
      info.postings_range = {postings, postings + p};
      info.positions_range = {positions, positions + q};
      // The next term must begin where this one ended, since the store rebuilds an end from the
      // following start.
      postings += p;
      positions += q;
      infos.push_back(info);
    }
    const TermInfoStore store = open_store(serialize(infos));
    ASSERT_EQ(store.num_terms(), n);
    for (size_t j = 0; j < n; ++j) ASSERT_EQ(*store.get(j), infos[j]) << n << " " << j;
  }
}

TEST(TermInfoStore, DamagedStoresAreErrors) {
  // With 300 terms there are two blocks, so block 1's offset can be damaged too: 671 is 0x029F,
  // and 0xFF in its second byte makes it 65439.
  const Bytes good = serialize(regular_terms(300));
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    kestrow_common::IoErrorKind kind;
  } cases[] = {
      {"short header", [](Bytes& b) { b.resize(15); }, kestrow_common::IoErrorKind::UnexpectedEof},
      {"metas past the store", [](Bytes& b) { b[0] = 200; },
       kestrow_common::IoErrorKind::InvalidData},
      {"metas for another count", [](Bytes& b) { b[9] = 0x10; },
       kestrow_common::IoErrorKind::InvalidData},
      {"width above 56", [](Bytes& b) { b[16 + 37] = 57; },
       kestrow_common::IoErrorKind::InvalidData},
      {"block past the packed data", [](Bytes& b) { b[16 + 39 + 1] = 0xFF; },
       kestrow_common::IoErrorKind::InvalidData},
      {"packed data cut", [](Bytes& b) { b.pop_back(); }, kestrow_common::IoErrorKind::InvalidData},
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    c.damage(bytes);
    auto store = TermInfoStore::open(kestrow_common::FileSlice::from_vector(bytes));
    ASSERT_FALSE(store.has_value()) << c.name;
    EXPECT_EQ(store.error().kind, c.kind) << c.name;
  }
  const TermInfoStore store = open_store(good);
  // Valid ordinals are 0 to 299, so this is the first one past the end.
  auto past = store.get(300);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind, kestrow_common::IoErrorKind::InvalidData);
}

TEST(TermInfoStore, EveryCutOfAStoreIsRefused) {
  // Shorter than the 16-byte header: the end came too soon; any longer cut leaves the packed data
  // short of what the header declares.
  const Bytes good = serialize(regular_terms(257));
  for (size_t len = 0; len < good.size(); ++len) {
    auto store = TermInfoStore::open(
        kestrow_common::FileSlice::from_vector(Bytes(good.begin(), good.begin() + len)));
    ASSERT_FALSE(store.has_value()) << len;
    EXPECT_EQ(store.error().kind, len < 16 ? kestrow_common::IoErrorKind::UnexpectedEof
                                           : kestrow_common::IoErrorKind::InvalidData)
        << len;
  }
}

TEST(TermInfo, TwentyEightByteFormAndShortInput) {
  const TermInfo info{7, {1000, 1010}, {2000, 2003}};
  Bytes bytes;
  info.serialize(bytes);
  ASSERT_EQ(bytes.size(), 28u);
  // deserialize moves the view past what it reads, so a full read of 28 bytes leaves it empty.
  std::span<const uint8_t> view(bytes);
  EXPECT_EQ(*TermInfo::deserialize(view), info);
  EXPECT_TRUE(view.empty());
  std::span<const uint8_t> cut(bytes.data(), 27);
  auto r = TermInfo::deserialize(cut);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "failed to fill whole buffer");
  // Even the failed read uses up the 27 bytes, so the caller cannot retry from the same view.
  EXPECT_TRUE(cut.empty());
}

}  // namespace
}  // namespace kestrow::formats::termdict
