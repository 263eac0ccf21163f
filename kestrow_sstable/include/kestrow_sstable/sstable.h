// The kinds of sorted string table and the constants of the format.
//
// A table maps byte-string keys, strictly increasing in unsigned byte order, to values. The kind
// fixes the value: VoidSSTable stores none (dictionaries of bytes and string columns),
// RangeSSTable a byte range [start, end) (the column directory of a columnar file). IndexSSTable
// is the index region of version-2 tables; it is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrow_sstable/value/block_addr.h"
#include "kestrow_sstable/value/index.h"
#include "kestrow_sstable/value/range.h"
#include "kestrow_sstable/value/void.h"

namespace kestrow_sstable {

inline constexpr uint32_t SSTABLE_VERSION = 3;
// Key bytes of a block after which it is written out.
inline constexpr size_t DEFAULT_KEY_BLOCK_LEN = 4000;
// Block contents above this size are tried with zstd.
inline constexpr size_t MIN_COMPRESSED_BLOCK_SIZE = 2048;
inline constexpr int ZSTD_LEVEL = 3;
// Footer: u64 index offset, u64 number of keys, u32 version.
inline constexpr size_t FOOTER_LEN = 20;

// The number of leading bytes that a and b share.
inline size_t common_prefix_len(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

struct VoidSSTable {
  using Value = value::NoValue;
  using ValueReader = value::VoidValueReader;
  using ValueWriter = value::VoidValueWriter;
};

struct RangeSSTable {
  using Value = kestrow_common::ByteRange;
  using ValueReader = value::RangeValueReader;
  using ValueWriter = value::RangeValueWriter;
};

struct IndexSSTable {
  using Value = BlockAddr;
  using ValueReader = value::IndexValueReader;
};

}  // namespace kestrow_sstable
