/*
 * Checks the mutable bit set, its serialized bytes and the read-only set opened from them. The
 * helpers serialize a set into a vector and reopen that vector, so most read-only cases also
 * exercise the round trip. Exact byte arrays pin the stored layout, and the remaining cases probe
 * word boundaries, intersection and malformed input.
 */
#include "kestrow_common/bitset.h"

#include <gtest/gtest.h>

#include "kestrow_common/writer.h"

namespace kestrow_common {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes serialized(const BitSet& s) {
  Bytes out;
  EXPECT_TRUE(s.serialize(out).has_value());
  return out;
}

// The vector is moved into the OwnedBytes, so the returned set does not depend on s afterwards.
ReadOnlyBitSet read_only(const BitSet& s) {
  return ReadOnlyBitSet::open(OwnedBytes::from_vector(serialized(s)));
}

TEST(BitSetTest, FullSetsAndGoldenBytes) {
  EXPECT_EQ(BitSet::with_max_value_and_full(0).num_words(), 0u);
  BitSet f64 = BitSet::with_max_value_and_full(64);
  ASSERT_EQ(f64.num_words(), 1u);
  EXPECT_EQ(f64.word(0), ~uint64_t{0});
  EXPECT_EQ(f64.len(), 64u);
  // One value more than a word holds: the second word has just bit 0 set, for value 64.
  BitSet f65 = BitSet::with_max_value_and_full(65);
  ASSERT_EQ(f65.num_words(), 2u);
  EXPECT_EQ(f65.word(0), ~uint64_t{0});
  EXPECT_EQ(f65.word(1), 1u);
  EXPECT_EQ(f65.len(), 65u);

  Bytes empty100 = serialized(BitSet::with_max_value(100));
  // Four bytes of little-endian maximum, then two eight-byte words to cover 100 values: 4 + 16 =
  // 20.
  Bytes expected(20, 0);
  expected[0] = 100;
  EXPECT_EQ(empty100, expected);

  BitSet s = BitSet::with_max_value(70);
  s.insert(0);
  s.insert(65);
  // The repeated insert must not raise the count, which stays at two.
  s.insert(65);
  EXPECT_EQ(s.len(), 2u);
  // After the header value 70, the 1 is bit 0 of the first word, and the 2 is bit 65 - 64 = 1 of
  // the second.
  Bytes golden = {70, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(serialized(s), golden);
  s.remove(1);  // absent: count unchanged
  EXPECT_EQ(s.len(), 2u);
  s.remove(0);
  EXPECT_EQ(s.len(), 1u);
  EXPECT_FALSE(s.contains(0));
  EXPECT_TRUE(s.contains(65));
  // A lookup beyond the maximum simply answers false, whereas inserting 70, the exclusive maximum
  // itself, asserts.
  EXPECT_FALSE(s.contains(500));
  EXPECT_THROW(s.insert(70), kestrow::AssertionFailure);
}

TEST(BitSetTest, FirstNonEmptyBucketAndIntersect) {
  BitSet s = BitSet::with_max_value(256);
  s.insert(3);
  s.insert(200);
  EXPECT_EQ(s.first_non_empty_bucket(0), 0u);
  // Buckets are 64-bit words, so 200 lies in bucket 200 / 64 = 3. The 256 values fill buckets 0 to
  // 3; starting at 4 is allowed and finds nothing, while 5 asserts.
  EXPECT_EQ(s.first_non_empty_bucket(1), 3u);
  EXPECT_EQ(s.first_non_empty_bucket(4), std::nullopt);
  EXPECT_THROW((void)s.first_non_empty_bucket(5), kestrow::AssertionFailure);

  BitSet other = BitSet::with_max_value(256);
  other.insert(200);
  other.insert(4);
  s.intersect_update(read_only(other));
  EXPECT_EQ(s.len(), 1u);
  EXPECT_TRUE(s.contains(200));
  EXPECT_FALSE(s.contains(3));

  // Words beyond the other set are neither changed nor counted.
  BitSet big = BitSet::with_max_value_and_full(128);
  // The other set has one word. The second word of big stays full, yet len becomes 64 because only
  // the shared word is counted.
  big.intersect_update(read_only(BitSet::with_max_value_and_full(64)));
  EXPECT_EQ(big.len(), 64u);
  EXPECT_EQ(big.word(1), ~uint64_t{0});
}

TEST(ReadOnlyBitSetTest, OpenIterateAndIntersect) {
  BitSet s = BitSet::with_max_value(256);
  for (uint32_t v : {3u, 64u, 200u, 255u}) s.insert(v);
  ReadOnlyBitSet ro = read_only(s);
  EXPECT_EQ(ro.max_value(), 256u);
  EXPECT_EQ(ro.to_vector(), (std::vector<uint32_t>{3, 64, 200, 255}));
  EXPECT_EQ(ro.len(), 4u);
  EXPECT_TRUE(ro.contains(64));
  EXPECT_FALSE(ro.contains(65));

  // Bits above max_value in the last word are never yielded.
  Bytes raw = {10, 0, 0, 0, 0x01, 0x04, 0, 0, 0, 0, 0, 0x80};
  // The data bytes set bits 0, 10 and 63. With a maximum of 10 only 0 is a member, and len must
  // agree with the iteration.
  ReadOnlyBitSet masked = ReadOnlyBitSet::open(OwnedBytes::from_vector(raw));
  EXPECT_EQ(masked.to_vector(), (std::vector<uint32_t>{0}));
  EXPECT_FALSE(masked.contains(10));
  EXPECT_EQ(masked.len(), 1u);

  EXPECT_TRUE(ReadOnlyBitSet::open(OwnedBytes::from_vector({0, 0, 0, 0})).to_vector().empty());
  // Three bytes cannot hold the four-byte header; eleven leave seven after it, which is not a
  // whole number of words.
  EXPECT_THROW(ReadOnlyBitSet::open(OwnedBytes::from_vector({1, 0, 0})), kestrow::AssertionFailure);
  EXPECT_THROW(ReadOnlyBitSet::open(OwnedBytes::from_vector(Bytes(11, 0))),
               kestrow::AssertionFailure);

  BitSet t = BitSet::with_max_value(256);
  for (uint32_t v : {64u, 100u, 255u}) t.insert(v);
  EXPECT_EQ(intersect_bitsets(ro, read_only(t)).to_vector(), (std::vector<uint32_t>{64, 255}));
  // Maxima 255 and 256 both need four words, so the assertion depends on the maximum itself, not
  // on the data size.
  EXPECT_THROW(intersect_bitsets(ro, read_only(BitSet::with_max_value(255))),
               kestrow::AssertionFailure);
}

TEST(BitSetTest, SerializeFlushesWriter) {
  // Records the flush calls as well as the bytes, since a plain vector could not show whether
  // serialize flushed.
  struct FlushCounting : Write {
    int flushes = 0;
    Bytes bytes;
    IoResult<size_t> write(std::span<const uint8_t> b) override {
      bytes.insert(bytes.end(), b.begin(), b.end());
      return b.size();
    }
    IoResult<void> flush() override {
      ++flushes;
      return {};
    }
  } w;
  ASSERT_TRUE(BitSet::with_max_value(1).serialize(w));
  EXPECT_EQ(w.flushes, 1);
  // Four header bytes plus one eight-byte word.
  EXPECT_EQ(w.bytes.size(), 12u);
}

}  // namespace
}  // namespace kestrow_common
