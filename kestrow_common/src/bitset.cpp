/*
 * Builds, intersects and scans bit sets stored as 64-bit words, where bucket i covers the values
 * from 64 * i. The mutable set keeps its element count beside the words, while the read-only set
 * is a view over serialized bytes, a 4-byte maximum followed by the words, and counts on demand.
 * Its counting and iteration both go through masked_word.
 */
#include "kestrow_common/bitset.h"

namespace kestrow_common::bitset {

BitSet BitSet::with_max_value(uint32_t max_value) {
  BitSet s;
  s.max_value_ = max_value;
  s.words_.assign(num_buckets(max_value), 0);
  return s;
}

BitSet BitSet::with_max_value_and_full(uint32_t max_value) {
  BitSet s;
  s.max_value_ = max_value;
  s.words_.assign(num_buckets(max_value), ~uint64_t{0});
  // Clears the bits past the maximum in the last word: for 70, 70 % 64 = 6 leaves 0x3F. A multiple
  // of 64 has no partial word and must skip this.
  if (max_value % 64 != 0) s.words_.back() = (uint64_t{1} << (max_value % 64)) - 1;
  s.len_ = max_value;
  return s;
}

void BitSet::intersect_update(const ReadOnlyBitSet& other) {
  size_t n = std::min(words_.size(), other.num_words());
  uint64_t len = 0;
  for (size_t i = 0; i < n; ++i) {
    words_[i] &= other.word(i);
    len += static_cast<uint64_t>(std::popcount(words_[i]));
  }
  len_ = len;
}

std::optional<uint32_t> BitSet::first_non_empty_bucket(uint32_t bucket) const {
  // An index equal to the word count is allowed and yields nullopt, so a scan may resume just past
  // the last bucket.
  KESTROW_ASSERT(bucket <= words_.size(), "bucket index out of the bit set's range");
  for (size_t i = bucket; i < words_.size(); ++i) {
    if (words_[i] != 0) return static_cast<uint32_t>(i);
  }
  return std::nullopt;
}

ReadOnlyBitSet ReadOnlyBitSet::open(OwnedBytes data) {
  auto [head, words] = data.split(4);
  KESTROW_ASSERT(words.len() % 8 == 0, "assertion failed: data.len() % 8 == 0");
  ReadOnlyBitSet s;
  // memcpy reads the maximum in native byte order without needing aligned data.
  std::memcpy(&s.max_value_, head.data(), 4);
  s.words_ = std::move(words);
  return s;
}

uint64_t ReadOnlyBitSet::masked_word(size_t bucket) const {
  uint64_t w = word(bucket);
  uint64_t first = static_cast<uint64_t>(bucket) * 64;
  if (first >= max_value_) return 0;
  // With a maximum of 70, bucket 1 starts at 64, so 6 bits stay. The test below keeps the shift
  // under 64, since shifting by the full width is undefined.
  uint64_t left = max_value_ - first;
  if (left < 64) w &= (uint64_t{1} << left) - 1;
  return w;
}

uint64_t ReadOnlyBitSet::len() const {
  uint64_t n = 0;
  for (size_t i = 0; i < num_words(); ++i)
    n += static_cast<uint64_t>(std::popcount(masked_word(i)));
  return n;
}

// Stays on the current bucket if it has bits, otherwise skips forward. Exhaustion is the state
// with cur_ 0 and bucket_ equal to the word count.
void ReadOnlyBitSet::Iterator::load() {
  size_t n = set_->num_words();
  while (bucket_ < n) {
    cur_ = set_->masked_word(bucket_);
    if (cur_ != 0) return;
    ++bucket_;
  }
  cur_ = 0;
  bucket_ = n;
}

std::vector<uint32_t> ReadOnlyBitSet::to_vector() const {
  std::vector<uint32_t> out;
  for (uint32_t v : *this) out.push_back(v);
  return out;
}

ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet& left, const ReadOnlyBitSet& right) {
  KESTROW_ASSERT(left.max_value() == right.max_value(),
                 "assertion_eq failed: left.max_value() == right.max_value()");
  KESTROW_ASSERT(left.num_words() == right.num_words(),
                 "assertion_eq failed: left.data.len() == right.data.len()");
  // Writes the same layout that open parses, so the result owns its bytes and depends on neither
  // input.
  std::vector<uint8_t> out(4 + 8 * left.num_words());
  uint32_t max = left.max_value();
  std::memcpy(out.data(), &max, 4);
  for (size_t i = 0; i < left.num_words(); ++i) {
    uint64_t w = left.word(i) & right.word(i);
    std::memcpy(out.data() + 4 + 8 * i, &w, 8);
  }
  return ReadOnlyBitSet::open(OwnedBytes::from_vector(std::move(out)));
}

}  // namespace kestrow_common::bitset
