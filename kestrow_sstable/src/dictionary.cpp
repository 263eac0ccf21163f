/*
 * Opens a table from its end: the footer gives the index offset, the term count and the version,
 * and the version picks how the index region is parsed. The data region stays an unread slice. A
 * key range is later turned into a byte range through the index, and the data is read from storage
 * at that point.
 */
#include "kestrow_sstable/dictionary.h"

#include <algorithm>
#include <cstring>

#include "kestrow_sstable/delta_reader.h"
#include "kestrow_sstable/error.h"

namespace kestrow_sstable {

namespace {

using kestrow_common::FileSlice;
using kestrow_common::OwnedBytes;

// The version-2 index region: a table of (index key, BlockAddr), read until the bytes end or an
// end marker.
IoResult<std::vector<BlockMeta>> read_v2_index(OwnedBytes region) {
  DeltaReader<IndexSSTable::ValueReader> reader(std::move(region));
  std::vector<BlockMeta> blocks;
  std::vector<uint8_t> key;
  for (;;) {
    auto r = reader.advance();
    // Whatever the reader reports, a cut block or a bad zstd frame, becomes the one corruption
    // error.
    if (!r) return std::unexpected(corruption_error());
    if (!*r) return blocks;
    // Keys are prefix-coded against the previous one, so key carries over between rounds: after
    // "abc", a prefix length of 2 and the suffix "d" give "abd".
    key.resize(reader.common_prefix_len());
    const auto suffix = reader.suffix();
    key.insert(key.end(), suffix.begin(), suffix.end());
    blocks.push_back(BlockMeta{key, reader.value()});
  }
}

}  // namespace

IoResult<DictionaryCore> DictionaryCore::open(const FileSlice& slice) {
  if (slice.len() < FOOTER_LEN) return std::unexpected(corruption_error());
  auto [main, footer_slice] = slice.split_from_end(FOOTER_LEN);
  auto footer = footer_slice.read_bytes();
  if (!footer) return std::unexpected(std::move(footer.error()));
  uint64_t index_offset = 0;
  uint64_t num_terms = 0;
  uint32_t version = 0;
  std::memcpy(&index_offset, footer->data(), 8);
  std::memcpy(&num_terms, footer->data() + 8, 8);
  std::memcpy(&version, footer->data() + 16, 4);
  // The offset comes from the file and has to be checked before it is used to split.
  if (index_offset > main.len()) return std::unexpected(corruption_error());
  auto [data, index_slice] = main.split(index_offset);
  auto region = index_slice.read_bytes();
  if (!region) return std::unexpected(std::move(region.error()));

  DictionaryCore core;
  core.sstable_slice_ = std::move(data);
  core.num_terms_ = num_terms;
  if (version == 2) {
    auto blocks = read_v2_index(std::move(*region));
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    core.index_ = std::make_shared<const SSTableIndex>(SSTableIndex::from_v2(std::move(*blocks)));
  } else if (version == 3) {
    auto index = SSTableIndex::open_v3(std::move(*region), index_offset);
    if (!index) return std::unexpected(std::move(index.error()));
    core.index_ = std::make_shared<const SSTableIndex>(std::move(*index));
  } else {
    return std::unexpected(unsupported_version_error(version));
  }
  return core;
}

// The result covers whole blocks, so it may hold keys outside the bounds at both ends; the caller
// has to filter them.
IoResult<DictionaryCore::KeyRangeBytes> DictionaryCore::bytes_for_key_range(
    const std::optional<std::vector<uint8_t>>& lower,
    const std::optional<std::vector<uint8_t>>& upper) const {
  const uint64_t data_len = sstable_slice_.len();
  if (lower && upper && !std::ranges::lexicographical_compare(*lower, *upper)) {
    return KeyRangeBytes{};
  }
  uint64_t start = 0;
  std::optional<uint64_t> ordinal_before;
  if (lower) {
    const auto block = index_->get_block_with_key(*lower);
    // No block reaches up to the lower bound, so no key can match.
    if (!block) return KeyRangeBytes{};
    start = block->byte_range.start;
    // Ordinal of the last term before the first block read; it stays empty when that block starts
    // at ordinal 0.
    if (block->first_ordinal > 0) ordinal_before = block->first_ordinal - 1;
  }
  uint64_t end = data_len;
  if (upper) {
    // An upper bound past the last block finds none, and the range then runs to the end of the
    // data.
    if (const auto block = index_->get_block_with_key(*upper)) end = block->byte_range.end;
  }
  // Block addresses come from the index in the file and may point outside the data.
  if (start > end || end > data_len) return std::unexpected(corruption_error());
  auto bytes = sstable_slice_.read_bytes_slice({start, end});
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return KeyRangeBytes{std::move(*bytes), ordinal_before};
}

}  // namespace kestrow_sstable
