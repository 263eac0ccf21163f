/*
 * Walks the set bits of a bit set in ascending order as document ids. cursor_word_ holds the bits
 * of the current 64-bit bucket that are still to be given out, so advance() consumes it and seek()
 * reloads it.
 */
#include "kestrow/search/query/bitset_docset.h"

#include <bit>

namespace kestrow::search::query {

namespace docset_default = formats::query::docset_default;
using formats::query::DocId;
using formats::query::TERMINATED;

BitSetDocSet::BitSetDocSet(kestrow_common::BitSet bitset) : bitset_(std::move(bitset)) {
  cursor_word_ = bitset_.max_value() > 0 ? bitset_.word(0) : 0;
  advance();
}

DocId BitSetDocSet::advance() {
  if (cursor_word_ == 0) {
    // The next bucket with a set bit, if there is one after the cursor's.
    std::optional<uint32_t> next;
    if (static_cast<size_t>(cursor_bucket_) + 1 <= bitset_.num_words()) {
      next = bitset_.first_non_empty_bucket(cursor_bucket_ + 1);
    }
    if (!next) {
      doc_ = TERMINATED;
      return doc_;
    }
    cursor_bucket_ = *next;
    cursor_word_ = bitset_.word(*next);
  }
  const uint32_t bit = static_cast<uint32_t>(std::countr_zero(cursor_word_));
  // Clears the lowest set bit. In bucket 1 the word 0b10100 gives 64 + 2 = 66, leaves 0b10000 and
  // gives 68 next.
  cursor_word_ &= cursor_word_ - 1;
  doc_ = cursor_bucket_ * 64 + bit;
  return doc_;
}

DocId BitSetDocSet::seek(DocId target) {
  if (target >= bitset_.max_value()) {
    doc_ = TERMINATED;
    return doc_;
  }
  const uint32_t bucket = target / 64;
  if (bucket > cursor_bucket_) {
    cursor_bucket_ = bucket;
    // Drops the bits below the target: for 70, bits 0 to 5 of bucket 1. If none remain, advance()
    // moves on to a later bucket.
    cursor_word_ = bitset_.word(bucket) & (~uint64_t{0} << (target % 64));
    return advance();
  }
  return docset_default::seek(*this, target);
}

}  // namespace kestrow::search::query
