// Dictionary: a read-only sorted string table of kind K, opened whole from shared bytes.
//
// Opening reads the 20-byte footer and the index; the blocks are read only when a stream asks for
// them, and a stream between two bounds reads only the blocks that can hold keys between them.
// Tables of versions 2 and 3 are read. A Dictionary is immutable; copies share the bytes and the
// index, and any number of threads may stream one at once.
//
// Open errors: "SSTable corruption" (InvalidData: a table shorter than its footer, an index offset
// beyond it, an index region that does not read), "Unsuported sstable version, expected one of
// [2, 3], found N" (Other), and read errors of the slice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrow_common/file_slice.h"
#include "kestrow_common/owned_bytes.h"
#include "kestrow_sstable/sstable.h"
#include "kestrow_sstable/sstable_index_v3.h"
#include "kestrow_sstable/streamer.h"

namespace kestrow_sstable {

// What every kind of dictionary holds.
class DictionaryCore {
 public:
  static IoResult<DictionaryCore> open(const kestrow_common::FileSlice& slice);

  // The bytes of the blocks that can hold the keys in [lower, upper), and the ordinal of the key
  // before the first of them when it is not 0. Block addresses outside the data area are
  // "SSTable corruption".
  struct KeyRangeBytes {
    kestrow_common::OwnedBytes bytes;
    std::optional<uint64_t> ordinal_before;
  };
  IoResult<KeyRangeBytes> bytes_for_key_range(
      const std::optional<std::vector<uint8_t>>& lower,
      const std::optional<std::vector<uint8_t>>& upper) const;

  uint64_t num_terms() const { return num_terms_; }
  const SSTableIndex& sstable_index() const { return *index_; }
  // The data blocks and the end marker.
  const kestrow_common::FileSlice& sstable_slice() const { return sstable_slice_; }

 private:
  kestrow_common::FileSlice sstable_slice_;
  std::shared_ptr<const SSTableIndex> index_;
  uint64_t num_terms_ = 0;
};

template <typename K>
class Dictionary {
 public:
  static IoResult<Dictionary> open(const kestrow_common::FileSlice& slice) {
    auto core = DictionaryCore::open(slice);
    if (!core) return std::unexpected(std::move(core.error()));
    return Dictionary(std::move(*core));
  }
  static IoResult<Dictionary> from_bytes(const kestrow_common::OwnedBytes& bytes) {
    return open(kestrow_common::FileSlice::from_bytes(bytes));
  }

  // A stream builder over the whole table (both bounds open).
  StreamerBuilder<K> range() const { return StreamerBuilder<K>(core_); }
  // A stream over the whole table.
  IoResult<Streamer<K>> stream() const { return range().into_stream(); }

  uint64_t num_terms() const { return core_->num_terms(); }
  const SSTableIndex& sstable_index() const { return core_->sstable_index(); }

 private:
  explicit Dictionary(DictionaryCore core)
      : core_(std::make_shared<const DictionaryCore>(std::move(core))) {}
  std::shared_ptr<const DictionaryCore> core_;
};

// StreamerBuilder::into_stream needs DictionaryCore complete.
template <typename K>
IoResult<Streamer<K>> StreamerBuilder<K>::into_stream() const {
  auto range = dictionary_->bytes_for_key_range(lower_, upper_);
  if (!range) return std::unexpected(std::move(range.error()));
  return Streamer<K>(std::move(range->bytes), range->ordinal_before, lower_, upper_);
}

}  // namespace kestrow_sstable
