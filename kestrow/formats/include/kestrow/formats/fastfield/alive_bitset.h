// AliveBitSet: the documents of a segment that are not deleted, read from its ".del" file.
//
// The file is a bit set (u32 LE maximum value, then u64 LE words; doc d is alive when bit d mod 64
// of word d div 64 is set). The number of alive documents is counted once, when the set is opened.
// Immutable; copies share the bytes and may be read from any number of threads.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrow_common/bitset.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/owned_bytes.h"

namespace kestrow::formats::fastfield {

class AliveBitSet {
 public:
  // Opens bytes known to be in the bit-set form (a form error is an assertion failure).
  static AliveBitSet open(kestrow_common::OwnedBytes bytes);
  // Opens bytes read from a file: fewer than 4 bytes, or a word area that is not a whole number of
  // 8-byte words, is the InvalidData error "alive bitset of N bytes is not in the bit set form".
  static kestrow_common::IoResult<AliveBitSet> try_open(kestrow_common::OwnedBytes bytes);
  static AliveBitSet from_bitset(const kestrow_common::BitSet& bitset);
  static AliveBitSet from_read_only(kestrow_common::ReadOnlyBitSet bitset) {
    return AliveBitSet(std::move(bitset));
  }
  // num_docs documents, all alive except those listed (for tests and delete application).
  static AliveBitSet for_test_from_deleted_docs(const std::vector<uint32_t>& deleted,
                                                uint32_t num_docs);

  bool is_alive(uint32_t doc) const { return bitset_.contains(doc); }
  bool is_deleted(uint32_t doc) const { return !is_alive(doc); }
  uint32_t num_alive_docs() const { return num_alive_docs_; }
  // The bound of the set: documents at or above it are never alive.
  uint32_t max_value() const { return bitset_.max_value(); }
  const kestrow_common::ReadOnlyBitSet& bitset() const { return bitset_; }
  // The alive documents in increasing order.
  kestrow_common::ReadOnlyBitSet::Iterator begin() const { return bitset_.begin(); }
  kestrow_common::ReadOnlyBitSet::Iterator end() const { return bitset_.end(); }

 private:
  explicit AliveBitSet(kestrow_common::ReadOnlyBitSet bitset);

  kestrow_common::ReadOnlyBitSet bitset_;
  uint32_t num_alive_docs_ = 0;
};

// The documents alive in both; the two sets must share their maximum value (assertion failure
// otherwise).
AliveBitSet intersect_alive_bitsets(const AliveBitSet& left, const AliveBitSet& right);

}  // namespace kestrow::formats::fastfield
