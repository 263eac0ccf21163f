// BlockAddr: where one data block of a table lies (its byte range, offsets from the table's first
// byte) and the ordinal of its first key.
#pragma once

#include <cstdint>

#include "kestrow_common/owned_bytes.h"

namespace kestrow_sstable {

struct BlockAddr {
  kestrow_common::ByteRange byte_range;
  uint64_t first_ordinal = 0;
  friend bool operator==(const BlockAddr&, const BlockAddr&) = default;
};

}  // namespace kestrow_sstable
