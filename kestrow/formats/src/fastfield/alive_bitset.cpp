/*
 * Holds a read-only bit set of alive documents together with their count. Serialized bytes come in
 * through open or the checking try_open, while an in-memory BitSet is serialized first and then
 * opened from those bytes.
 */
#include "kestrow/formats/fastfield/alive_bitset.h"

#include <fmt/format.h>

namespace kestrow::formats::fastfield {

// The count reads the member because the parameter is already moved from, so bitset_ must be
// declared before num_alive_docs_.
AliveBitSet::AliveBitSet(kestrow_common::ReadOnlyBitSet bitset)
    : bitset_(std::move(bitset)), num_alive_docs_(static_cast<uint32_t>(bitset_.len())) {}

AliveBitSet AliveBitSet::open(kestrow_common::OwnedBytes bytes) {
  return AliveBitSet(kestrow_common::ReadOnlyBitSet::open(std::move(bytes)));
}

kestrow_common::IoResult<AliveBitSet> AliveBitSet::try_open(kestrow_common::OwnedBytes bytes) {
  // The form is 4 bytes and then whole 8-byte words: 20 bytes pass, while 10 bytes or an empty
  // input give InvalidData.
  if (bytes.len() < 4 || (bytes.len() - 4) % 8 != 0) {
    return std::unexpected(kestrow_common::IoError::make(
        kestrow_common::IoErrorKind::InvalidData,
        fmt::format("alive bitset of {} bytes is not in the bit set form", bytes.len())));
  }
  return open(std::move(bytes));
}

AliveBitSet AliveBitSet::from_bitset(const kestrow_common::BitSet& bitset) {
  std::vector<uint8_t> bytes;
  (void)bitset.serialize(bytes);
  return open(kestrow_common::OwnedBytes::from_vector(std::move(bytes)));
}

AliveBitSet AliveBitSet::for_test_from_deleted_docs(const std::vector<uint32_t>& deleted,
                                                    uint32_t num_docs) {
  auto bitset = kestrow_common::BitSet::with_max_value_and_full(num_docs);
  for (uint32_t doc : deleted) bitset.remove(doc);
  return from_bitset(bitset);
}

AliveBitSet intersect_alive_bitsets(const AliveBitSet& left, const AliveBitSet& right) {
  return AliveBitSet::from_read_only(
      kestrow_common::intersect_bitsets(left.bitset(), right.bitset()));
}

}  // namespace kestrow::formats::fastfield
