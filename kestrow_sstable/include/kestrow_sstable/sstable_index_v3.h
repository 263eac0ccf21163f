// The index of a sorted string table: finds the data block that can hold a key, and the address of
// any data block (byte range and first ordinal).
//
// Version 3 stores, after the end marker: an FST from a shortened key of every block to the
// block's number, then the block-address store (u64 metadata length M, 36 bytes of metadata per
// 128 blocks, the packed deviations of block starts and first ordinals from a fitted line), then
// u64 F, the FST's length. A table of fewer than two blocks writes only F = 0 and is opened in the
// single-block form. Version-2 tables carry the list of (key, address) pairs instead.
//
// An opened index is immutable and may be read by any number of threads. Lookups give nothing
// instead of failing (a key above every key, a block number beyond the last block).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kestrow_common/io_error.h"
#include "kestrow_common/owned_bytes.h"
#include "kestrow_fst/raw/error.h"
#include "kestrow_fst/raw/fst.h"
#include "kestrow_sstable/value/block_addr.h"

namespace kestrow_sstable {
namespace sstable_index_v3 {

using kestrow_common::IoResult;
using kestrow_common::OwnedBytes;

// One written data block: its index key (its last key, or after shortening a key at least that
// large, no longer, and below the next block's first key) and its address.
struct BlockMeta {
  std::vector<uint8_t> last_key_or_greater;
  BlockAddr block_addr;
};

// An FST error as an I/O error: the wrapped I/O error, or kind Other carrying the message.
kestrow_common::IoError fst_error_to_io_error(const kestrow_fst::Error& error);

// Blocks per store block.
inline constexpr size_t STORE_BLOCK_LEN = 128;
// Bytes of metadata per store block.
inline constexpr size_t STORE_BLOCK_META_LEN = 36;

struct SlopeFit {
  uint32_t slope = 0;
  // bits(deviation) + 1: 1 to 57, or 65 for deviations of 2^56 and more.
  uint32_t num_bits = 1;
};

// The line through the points (i, v) (i >= 1) between the lowest and the highest slope v / i, and
// the width that holds every point's signed deviation from it.
SlopeFit find_best_slope(std::span<const std::pair<uint64_t, uint64_t>> points);

// Packs block addresses 128 at a time. A store block whose deviations need more than 56 bits
// cannot be read back and is refused (InvalidInput).
class BlockAddrStoreWriter {
 public:
  IoResult<void> write_block_meta(const BlockAddr& addr);
  // Flushes the last store block and appends u64 M, the metadata and the packed bits to out.
  IoResult<void> serialize(std::vector<uint8_t>& out);

 private:
  IoResult<void> flush_block();

  std::vector<uint8_t> metadata_;
  std::vector<uint8_t> packed_;
  std::vector<BlockAddr> pending_;
};

// The metadata of one store block.
struct BlockAddrBlockMetadata {
  uint64_t offset = 0;
  uint64_t ref_block_start = 0;
  uint64_t ref_ordinal = 0;
  uint32_t range_slope = 0;
  uint32_t ordinal_slope = 0;
  uint8_t ordinal_num_bits = 0;
  uint8_t range_num_bits = 0;
  uint16_t num_blocks_minus_one = 0;

  static BlockAddrBlockMetadata deserialize(const uint8_t* bytes);
  void serialize(std::vector<uint8_t>& out) const;
};

class BlockAddrStore {
 public:
  BlockAddrStore() = default;
  // The store bytes (u64 M, metadata, packed bits). Damage (a metadata length beyond the bytes or
  // not a multiple of 36, a width outside 1 to 56, packed bits beyond the area) is the InvalidData
  // error "SSTable corruption".
  static IoResult<BlockAddrStore> open(OwnedBytes bytes);

  std::optional<BlockAddr> get(uint64_t block_id) const;
  // The block with the greatest first ordinal not above ord.
  uint64_t binary_search_ord(uint64_t ord) const;
  size_t num_store_blocks() const { return metadata_.size() / STORE_BLOCK_META_LEN; }
  BlockAddrBlockMetadata metadata(size_t store_block) const;

 private:
  std::span<const uint8_t> packed(const BlockAddrBlockMetadata& meta) const;
  uint64_t first_ordinal(const BlockAddrBlockMetadata& meta, uint64_t inner) const;

  OwnedBytes metadata_;
  OwnedBytes packed_;
};

class SSTableIndexV3 {
 public:
  // The index region without its final u64 F: F bytes of FST, then the store.
  static IoResult<SSTableIndexV3> load(OwnedBytes data, uint64_t fst_len);

  std::optional<uint64_t> locate_with_key(std::span<const uint8_t> key) const;
  std::optional<BlockAddr> get_block(uint64_t block_id) const { return store_.get(block_id); }
  uint64_t locate_with_ord(uint64_t ord) const { return store_.binary_search_ord(ord); }
  const BlockAddrStore& store() const { return store_; }

 private:
  std::shared_ptr<const kestrow_fst::raw::Fst> fst_;
  BlockAddrStore store_;
};

// The three forms in which an index is opened.
class SSTableIndex {
 public:
  static SSTableIndex from_v2(std::vector<BlockMeta> blocks);
  static SSTableIndex single_block(BlockAddr addr);
  // A version-3 index region (index offset to footer); index_offset is where it starts.
  static IoResult<SSTableIndex> open_v3(OwnedBytes region, uint64_t index_offset);

  std::optional<uint64_t> locate_with_key(std::span<const uint8_t> key) const;
  std::optional<BlockAddr> get_block(uint64_t block_id) const;
  std::optional<BlockAddr> get_block_with_key(std::span<const uint8_t> key) const {
    auto b = locate_with_key(key);
    return b ? get_block(*b) : std::nullopt;
  }
  uint64_t locate_with_ord(uint64_t ord) const;

  bool is_v2() const { return std::holds_alternative<std::vector<BlockMeta>>(form_); }
  bool is_v3() const { return std::holds_alternative<SSTableIndexV3>(form_); }
  bool is_single_block() const { return std::holds_alternative<BlockAddr>(form_); }

 private:
  explicit SSTableIndex(std::variant<std::vector<BlockMeta>, SSTableIndexV3, BlockAddr> form)
      : form_(std::move(form)) {}
  std::variant<std::vector<BlockMeta>, SSTableIndexV3, BlockAddr> form_;
};

class SSTableIndexBuilder {
 public:
  void add_block(BlockMeta meta) { blocks_.push_back(std::move(meta)); }
  // Replaces the last block's key by a shorter one still below next_key. A key not below
  // next_key is the assertion failure "assertion failed: &left[..] < right".
  void shorten_last_block_key_given_next_key(std::span<const uint8_t> next_key);
  // Appends the FST and the block-address store to out (nothing for fewer than two blocks) and
  // gives F, the FST's length.
  IoResult<uint64_t> serialize(std::vector<uint8_t>& out) const;

  const std::vector<BlockMeta>& blocks() const { return blocks_; }

 private:
  std::vector<BlockMeta> blocks_;
};

// Shortens left given right (see SSTableIndexBuilder).
void find_shorter_str_in_between(std::vector<uint8_t>& left, std::span<const uint8_t> right);

}  // namespace sstable_index_v3

using sstable_index_v3::BlockMeta;
using sstable_index_v3::SSTableIndex;
using sstable_index_v3::SSTableIndexBuilder;

}  // namespace kestrow_sstable
