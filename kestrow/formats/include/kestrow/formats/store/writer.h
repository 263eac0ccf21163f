// StoreWriter: writes one segment's store file.
//
// Documents arrive serialized (`store_bytes`) or are serialized into the current block (`store`);
// they are numbered in arrival order. A block is handed to the compressor as soon as its bytes plus
// 8 bytes per document exceed the block size, so the document that crosses the limit is the last
// of its block. `append_store` stacks another store's compressed blocks unchanged. `close` writes
// the last block, the skip index and the footer and returns the first I/O error met; with the
// dedicated compressor thread, an error of an earlier block surfaces from a later call or `close`.
// A writer destroyed without `close` stops its thread and leaves an unfinished file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrow/documents/schema/document.h"
#include "kestrow/documents/schema/schema.h"
#include "kestrow/files/directory/directory.h"
#include "kestrow/formats/store/compressors.h"
#include "kestrow/formats/store/reader.h"
#include "kestrow/formats/store/store_compressor.h"

namespace kestrow::formats::store {

class StoreWriter {
 public:
  // Starts the thread "docstore-compressor-thread" when `dedicated_thread` is set; failing to
  // start it is an I/O error.
  static kestrow_common::IoResult<StoreWriter> create(files::directory::WritePtr output,
                                                      Compressor compressor, size_t block_size,
                                                      bool dedicated_thread);

  StoreWriter(StoreWriter&&) noexcept = default;
  StoreWriter& operator=(StoreWriter&&) noexcept = default;

  // Appends one serialized document; may flush the block.
  kestrow_common::IoResult<void> store_bytes(std::span<const uint8_t> serialized_document);
  // Serializes the document's stored values straight into the block; may flush it.
  kestrow_common::IoResult<void> store(const documents::schema::KestrowDocument& document,
                                       const documents::schema::Schema& schema);
  // Flushes the block when it is over the limit.
  kestrow_common::IoResult<void> check_flush_block();
  // Finishes the current block and hands it to the compressor; nothing when it is empty.
  kestrow_common::IoResult<void> send_current_block_to_compressor();
  // Finishes the current block, then appends the other store's blocks without recompressing them.
  kestrow_common::IoResult<void> append_store(const StoreReader& reader);
  // Finishes the file. Nothing may be stored afterwards.
  kestrow_common::IoResult<void> close();

  Compressor compressor() const { return compressor_; }
  // The current block's capacity plus 4 bytes per slot of its start-offset list.
  size_t mem_usage() const { return current_block_.capacity() + 4 * doc_pos_.capacity(); }

 private:
  StoreWriter(Compressor compressor, size_t block_size, BlockCompressor block_compressor)
      : compressor_(compressor),
        block_size_(block_size),
        block_compressor_(std::move(block_compressor)) {}
  kestrow_common::IoResult<void> begin_document();

  Compressor compressor_;
  size_t block_size_;
  std::vector<uint8_t> current_block_;
  std::vector<uint32_t> doc_pos_;
  uint32_t num_docs_in_current_block_ = 0;
  BlockCompressor block_compressor_;
  bool closed_ = false;
};

}  // namespace kestrow::formats::store
