// Bit sets over unsigned 32-bit values below a bound (document numbers).
//
// Layout: value v is bit (v mod 64) of word (v div 64); ceil(max_value / 64) words. Serialized form
// (also a segment's deleted-documents file): max_value as u32 little-endian, then every word as u64
// little-endian. ReadOnlyBitSet reads that form in place.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "kestrow_common/assert.h"
#include "kestrow_common/byte_io.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/owned_bytes.h"

namespace kestrow_common {
namespace bitset {

class ReadOnlyBitSet;

inline size_t num_buckets(uint32_t max_value) { return (static_cast<size_t>(max_value) + 63) / 64; }

class BitSet {
 public:
  BitSet() = default;
  static BitSet with_max_value(uint32_t max_value);
  static BitSet with_max_value_and_full(uint32_t max_value);

  // Setting or clearing a value at or above max_value is an assertion failure.
  void insert(uint32_t v) {
    check(v);
    uint64_t& w = words_[v / 64];
    uint64_t mask = uint64_t{1} << (v % 64);
    len_ += (w & mask) == 0;
    w |= mask;
  }
  void remove(uint32_t v) {
    check(v);
    uint64_t& w = words_[v / 64];
    uint64_t mask = uint64_t{1} << (v % 64);
    len_ -= (w & mask) != 0;
    w &= ~mask;
  }
  // Values at or above max_value are not in the set.
  bool contains(uint32_t v) const { return v < max_value_ && (words_[v / 64] >> (v % 64)) & 1; }
  uint64_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  uint32_t max_value() const { return max_value_; }
  size_t num_words() const { return words_.size(); }
  uint64_t word(size_t bucket) const { return words_[bucket]; }
  const std::vector<uint64_t>& words() const { return words_; }

  // Word-wise AND with the words both sets have; len is recounted over those words.
  void intersect_update(const ReadOnlyBitSet& other);
  // The first word index at or after `bucket` whose word is not zero. bucket > num_words() asserts.
  std::optional<uint32_t> first_non_empty_bucket(uint32_t bucket) const;

  // The serialized form, then a flush of the writer when it has one.
  template <typename W>
  IoResult<void> serialize(W& w) const {
    std::vector<uint8_t> out(4 + 8 * words_.size());
    std::memcpy(out.data(), &max_value_, 4);
    if (!words_.empty()) std::memcpy(out.data() + 4, words_.data(), 8 * words_.size());
    if (auto r = write_bytes(w, out); !r) return r;
    if constexpr (requires { detail::deref(w).flush(); }) {
      return detail::deref(w).flush();
    } else {
      return {};
    }
  }

 private:
  void check(uint32_t v) const {
    KESTROW_ASSERT(v < max_value_, "value out of the bit set's range");
  }
  std::vector<uint64_t> words_;
  uint64_t len_ = 0;
  uint32_t max_value_ = 0;
};

class ReadOnlyBitSet {
 public:
  ReadOnlyBitSet() = default;
  // Fewer than four bytes asserts ("mid > len"); a word area whose length is not a multiple of 8
  // asserts.
  static ReadOnlyBitSet open(OwnedBytes data);

  uint32_t max_value() const { return max_value_; }
  size_t num_words() const { return static_cast<size_t>(words_.len() / 8); }
  uint64_t word(size_t bucket) const {
    uint64_t w;
    std::memcpy(&w, words_.data() + bucket * 8, 8);
    return w;
  }
  bool contains(uint32_t v) const {
    size_t b = v / 64;
    return v < max_value_ && b < num_words() && (word(b) >> (v % 64)) & 1;
  }
  // Number of values present below max_value.
  uint64_t len() const;
  const OwnedBytes& words_bytes() const { return words_; }

  // Ascending values present (never one at or above max_value).
  class Iterator {
   public:
    Iterator(const ReadOnlyBitSet* set, size_t bucket) : set_(set), bucket_(bucket) { load(); }
    uint32_t operator*() const {
      return static_cast<uint32_t>(bucket_ * 64 + static_cast<size_t>(std::countr_zero(cur_)));
    }
    Iterator& operator++() {
      cur_ &= cur_ - 1;
      if (cur_ == 0) {
        ++bucket_;
        load();
      }
      return *this;
    }
    bool operator==(const Iterator& o) const { return bucket_ == o.bucket_ && cur_ == o.cur_; }

   private:
    void load();
    const ReadOnlyBitSet* set_;
    size_t bucket_;
    uint64_t cur_ = 0;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, num_words()); }
  std::vector<uint32_t> to_vector() const;

 private:
  friend class Iterator;
  // The word with the bits at or above max_value cleared.
  uint64_t masked_word(size_t bucket) const;
  OwnedBytes words_;
  uint32_t max_value_ = 0;
};

// A new set holding the AND of two sets with the same bound and word count (anything else asserts).
ReadOnlyBitSet intersect_bitsets(const ReadOnlyBitSet& left, const ReadOnlyBitSet& right);

}  // namespace bitset

using bitset::BitSet;
using bitset::intersect_bitsets;
using bitset::ReadOnlyBitSet;

}  // namespace kestrow_common
