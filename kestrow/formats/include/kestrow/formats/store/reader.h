// StoreReader: gives back the stored documents of one segment's store file by document number.
//
// Store file: the stored blocks from byte 0 | the skip index from the footer's offset on | the
// 28-byte footer. Raw block: the documents, then a u32 start offset per document, then the u32
// document count. Opening reads the footer and the skip index only; a fetch seeks the skip index,
// reads and decompresses one block (kept in the LRU block cache when one was asked for) and hands
// out a slice of it without copying. Every offset read from the file is checked before it is used:
// corrupt footers, checkpoints outside the data and blocks whose table does not fit are errors.
// Copies share the data and the cache; safe to use from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "kestrow/documents/schema/document.h"
#include "kestrow/files/error.h"
#include "kestrow/formats/store/block_cache.h"
#include "kestrow/formats/store/compressors.h"
#include "kestrow/formats/store/index/skip_index.h"
#include "kestrow_common/bitset.h"
#include "kestrow_common/file_slice.h"

namespace kestrow::formats::store {

using index::Checkpoint;

struct StoreSpaceUsage {
  uint64_t data_usage = 0;     // the stored blocks
  uint64_t offsets_usage = 0;  // the skip index
  uint64_t total() const { return data_usage + offsets_usage; }
};

// The byte range of document `pos_in_block` within a raw block: InternalError "Attempted to read
// doc from wrong block" past the block's count, an UnexpectedEof IoError at the count,
// DataCorruption for a block whose table or offsets do not fit it.
Result<kestrow_common::ByteRange> block_read_index(const kestrow_common::OwnedBytes& block,
                                                   uint32_t pos_in_block);

class RawDocIterator;

class StoreReader {
 public:
  // Fails with the footer's and the skip index's I/O errors. `cache_num_blocks` 0: no cache.
  static kestrow_common::IoResult<StoreReader> open(const kestrow_common::FileSlice& store_file,
                                                    size_t cache_num_blocks);

  // The stored document; a document that does not decode is DeserializeError.
  Result<documents::schema::KestrowDocument> get(uint32_t doc) const;
  // The document's serialized bytes, sharing the block's buffer. A number past the last document
  // is InvalidArgument "Failed to lookup Doc #<doc>.".
  Result<kestrow_common::OwnedBytes> get_document_bytes(uint32_t doc) const;
  // The decompressed block of a checkpoint (through the cache). A failed read is never cached.
  kestrow_common::IoResult<kestrow_common::OwnedBytes> read_block(const Checkpoint& c) const;
  // The bytes of every document in `alive` (every document when null), in number order.
  RawDocIterator iter_raw(const kestrow_common::ReadOnlyBitSet* alive) const;

  // The layer-0 checkpoints, one per stored block, in order.
  index::LayerCursor block_checkpoints() const { return skip_index_->checkpoints(); }
  // The number of documents (the doc end of the last block).
  uint32_t num_docs() const;
  Decompressor decompressor() const { return decompressor_; }
  // The stored blocks, as written (for stacking into another store).
  const kestrow_common::FileSlice& data() const { return data_; }
  StoreSpaceUsage space_usage() const { return space_usage_; }
  CacheStats cache_stats() const { return cache_->stats(); }

 private:
  StoreReader() = default;
  Decompressor decompressor_ = Decompressor::None;
  kestrow_common::FileSlice data_;
  std::shared_ptr<BlockCache> cache_;
  std::shared_ptr<const index::SkipIndex> skip_index_;
  StoreSpaceUsage space_usage_;
};

// The documents of a store in number order, skipping the ones not alive; every block is read,
// also when none of its documents is alive.
class RawDocIterator {
 public:
  // The next alive document's bytes, or the error met reading it; none after the last document.
  std::optional<Result<kestrow_common::OwnedBytes>> next();

 private:
  friend class StoreReader;
  RawDocIterator(StoreReader reader, const kestrow_common::ReadOnlyBitSet* alive);
  void load_block();

  StoreReader reader_;
  std::optional<kestrow_common::ReadOnlyBitSet> alive_;
  index::LayerCursor cursor_;
  std::optional<Checkpoint> current_;
  kestrow_common::IoResult<kestrow_common::OwnedBytes> block_;
  uint32_t num_docs_ = 0;
  uint32_t next_doc_ = 0;
  uint32_t pos_in_block_ = 0;
};

}  // namespace kestrow::formats::store
