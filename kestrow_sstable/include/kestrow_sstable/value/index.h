// Values of the version-2 index table (read only): the BlockAddr of every data block.
//
// Value section: LEB128 count n, LEB128 start of the first block, then n pairs (byte length,
// ordinal delta). Entry j starts where entry j - 1 ends; its first ordinal is the sum of the deltas
// of entries 0 to j of the same block.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "kestrow_common/io_error.h"
#include "kestrow_sstable/value/block_addr.h"

namespace kestrow_sstable::value {

class IndexValueReader {
 public:
  kestrow_common::IoResult<size_t> load(std::span<const uint8_t> data);
  bool has_value(size_t idx) const { return idx < addrs_.size(); }
  const BlockAddr& value(size_t idx) const { return addrs_[idx]; }

 private:
  std::vector<BlockAddr> addrs_;
};

}  // namespace kestrow_sstable::value
