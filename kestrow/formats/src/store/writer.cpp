/*
 * Collects serialized documents into a block and hands it to the block compressor once it passes
 * the size limit. While a block is open, its bytes, start offsets and document count grow
 * together; a flush appends the offsets and the count as a trailing table, which readers use to
 * find a document by position. Appending another store or closing flushes the open block first.
 */
#include "kestrow/formats/store/writer.h"

#include <cstring>
#include <limits>

#include "kestrow/documents/schema/document_codec.h"
#include "kestrow_common/assert.h"

namespace kestrow::formats::store {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::IoResult;

IoResult<StoreWriter> StoreWriter::create(files::directory::WritePtr output, Compressor compressor,
                                          size_t block_size, bool dedicated_thread) {
  auto block_compressor = BlockCompressor::create(compressor, std::move(output), dedicated_thread);
  if (!block_compressor) return std::unexpected(block_compressor.error());
  return StoreWriter(compressor, block_size, std::move(*block_compressor));
}

// Records where the next document starts. The caller must then add the document and raise the
// count, or remove the offset again.
IoResult<void> StoreWriter::begin_document() {
  KESTROW_ASSERT(!closed_, "doc store writer used after close");
  // Start offsets are stored as u32: a block never grows past 4 GiB before its next document.
  if (current_block_.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        IoError::make(IoErrorKind::InvalidInput, "doc store block over 4 GiB: document too large"));
  }
  doc_pos_.push_back(static_cast<uint32_t>(current_block_.size()));
  return {};
}

IoResult<void> StoreWriter::store_bytes(std::span<const uint8_t> serialized_document) {
  if (auto r = begin_document(); !r) return r;
  current_block_.insert(current_block_.end(), serialized_document.begin(),
                        serialized_document.end());
  num_docs_in_current_block_ += 1;
  return check_flush_block();
}

IoResult<void> StoreWriter::store(const documents::schema::KestrowDocument& document,
                                  const documents::schema::Schema& schema) {
  if (auto r = begin_document(); !r) return r;
  const size_t before = current_block_.size();
  if (auto r = documents::schema::document::BinaryDocumentSerializer::serialize_doc(
          schema, document, current_block_);
      !r) {
    // The serializer may have written part of the document. Bytes and offset are both taken back,
    // and the count was not raised yet, so the three still agree.
    current_block_.resize(before);
    doc_pos_.pop_back();
    return r;
  }
  num_docs_in_current_block_ += 1;
  return check_flush_block();
}

IoResult<void> StoreWriter::check_flush_block() {
  // Allows 8 bytes per document, which for one or more documents covers the real table of 4 each
  // plus 4. With a limit of 16384 and 100 documents, the block is sent once its documents exceed
  // 15584 bytes.
  const uint64_t with_table =
      current_block_.size() + uint64_t{8} * uint64_t{num_docs_in_current_block_};
  if (with_table > block_size_) return send_current_block_to_compressor();
  return {};
}

IoResult<void> StoreWriter::send_current_block_to_compressor() {
  // Counted by documents, not bytes: a block of empty documents still holds documents.
  if (num_docs_in_current_block_ == 0) return {};
  const size_t table_at = current_block_.size();
  // Room for one u32 start per document and the u32 count, which goes last so that a reader can
  // find it from the block's end.
  current_block_.resize(table_at + 4 * doc_pos_.size() + 4);
  std::memcpy(current_block_.data() + table_at, doc_pos_.data(), 4 * doc_pos_.size());
  std::memcpy(current_block_.data() + table_at + 4 * doc_pos_.size(), &num_docs_in_current_block_,
              4);
  if (auto r =
          block_compressor_.compress_block_and_write(current_block_, num_docs_in_current_block_);
      !r) {
    // Cuts the table off again, so the block is back to documents alone and a later flush does not
    // append a second table behind the first.
    current_block_.resize(table_at);
    return r;
  }
  current_block_.clear();
  doc_pos_.clear();
  num_docs_in_current_block_ = 0;
  return {};
}

IoResult<void> StoreWriter::append_store(const StoreReader& reader) {
  KESTROW_ASSERT(!closed_, "doc store writer used after close");
  // Documents stored so far must come before the appended ones, as doc ids follow the order of
  // writing.
  if (auto r = send_current_block_to_compressor(); !r) return r;
  return block_compressor_.stack(reader);
}

IoResult<void> StoreWriter::close() {
  KESTROW_ASSERT(!closed_, "doc store writer closed twice");
  if (auto r = send_current_block_to_compressor(); !r) return r;
  closed_ = true;
  return block_compressor_.close();
}

}  // namespace kestrow::formats::store
