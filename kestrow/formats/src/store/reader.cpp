/*
 * Opens a doc store and reads its documents by id or in sequence. The file holds data blocks, then
 * the skip index, then a fixed-size footer, so opening works from the back. A lookup asks the skip
 * index for the checkpoint covering the doc, gets that block decompressed through the cache, and
 * slices the document out by the start table at the block's end. RawDocIterator takes the same
 * steps in doc order, but keeps its current block and counts positions instead of searching again.
 */
#include "kestrow/formats/store/reader.h"

#include <fmt/format.h>

#include <cstring>

#include "kestrow/documents/schema/document_codec.h"
#include "kestrow/formats/store/footer.h"
#include "kestrow_common/byte_io.h"

namespace kestrow::formats::store {

using kestrow_common::ByteRange;
using kestrow_common::FileSlice;
using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::IoResult;
using kestrow_common::OwnedBytes;

namespace {

// Copied with memcpy because the offset need not be aligned. There is no bounds check: callers
// must have made sure that four bytes lie at `at`.
uint32_t read_u32_at(const OwnedBytes& bytes, uint64_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

KestrowError corrupt_block(std::string what) {
  return KestrowError(DataCorruption::comment_only(fmt::format("doc store block {}", what)));
}

}  // namespace

// A block is its documents, one u32 start per document, then a u32 count. Documents of 3 and 5
// bytes make 20 bytes: the count is at 16 and the table at 8 holds 0 and 3. Position 1 starts at 3
// and ends at the table, giving [3..8).
Result<ByteRange> block_read_index(const OwnedBytes& block, uint32_t pos_in_block) {
  if (block.len() < 4) {
    return std::unexpected(
        corrupt_block(fmt::format("of {} bytes is too short for its document count", block.len())));
  }
  // Held in 64 bits so that the table size computed from it cannot wrap.
  const uint64_t num_docs = read_u32_at(block, block.len() - 4);
  if (pos_in_block > num_docs) {
    return std::unexpected(KestrowError::internal_error("Attempted to read doc from wrong block"));
  }
  if (4 * num_docs + 4 > block.len()) {
    return std::unexpected(corrupt_block(fmt::format(
        "of {} bytes cannot hold the start table of {} documents", block.len(), num_docs)));
  }
  // One past the last document would take the count field for a start offset, so it is refused
  // before the table is read.
  if (pos_in_block == num_docs) {
    return std::unexpected(KestrowError(kestrow_common::unexpected_eof_error()));
  }
  const uint64_t table_start = block.len() - 4 - 4 * num_docs;
  const uint64_t start = read_u32_at(block, table_start + 4 * uint64_t{pos_in_block});
  // The last document has no following start; it ends where the table begins.
  const uint64_t end = pos_in_block + 1 == num_docs
                           ? table_start
                           : read_u32_at(block, table_start + 4 * (uint64_t{pos_in_block} + 1));
  if (start > end || end > table_start) {
    return std::unexpected(corrupt_block(
        fmt::format("gives document {} the range [{}..{}) outside its {} document bytes",
                    pos_in_block, start, end, table_start)));
  }
  return ByteRange{start, end};
}

IoResult<StoreReader> StoreReader::open(const FileSlice& store_file, size_t cache_num_blocks) {
  const uint64_t len = store_file.len();
  if (len < DocStoreFooter::SIZE_IN_BYTES) {
    return std::unexpected(IoError::make(
        IoErrorKind::UnexpectedEof,
        fmt::format("File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len={}).",
                    len)));
  }
  auto [body, footer_slice] = store_file.split_from_end(DocStoreFooter::SIZE_IN_BYTES);
  auto footer_bytes = footer_slice.read_bytes();
  if (!footer_bytes) return std::unexpected(footer_bytes.error());
  auto footer = DocStoreFooter::deserialize(footer_bytes->as_slice());
  if (!footer) return std::unexpected(footer.error());
  // The footer's offset is where the data ends and the skip index begins, so it must be checked
  // before the split.
  if (footer->offset > body.len()) {
    return std::unexpected(IoError::make(
        IoErrorKind::InvalidData,
        fmt::format("doc store footer offset {} lies past the {} bytes before the footer",
                    footer->offset, body.len())));
  }
  auto [data, skip_slice] = body.split(footer->offset);
  auto skip_bytes = skip_slice.read_bytes();
  if (!skip_bytes) return std::unexpected(skip_bytes.error());
  auto skip_index = index::SkipIndex::open(*skip_bytes);
  if (!skip_index) return std::unexpected(skip_index.error());

  StoreReader reader;
  reader.decompressor_ = footer->decompressor;
  reader.data_ = data;
  // Cache and index are held by shared pointer, so copies of the reader, such as the one an
  // iterator takes, use the same ones.
  reader.cache_ = std::make_shared<BlockCache>(cache_num_blocks);
  reader.skip_index_ = std::make_shared<const index::SkipIndex>(std::move(*skip_index));
  reader.space_usage_ = StoreSpaceUsage{data.len(), skip_slice.len()};
  return reader;
}

// Blocks are cached decompressed under their start offset. One enters the cache only after its
// range was checked and it was read and decompressed, so a hit can skip those steps and a failure
// is tried again next time.
IoResult<OwnedBytes> StoreReader::read_block(const Checkpoint& c) const {
  const ByteRange range = c.byte_range;
  if (auto cached = cache_->get(range.start)) return std::move(*cached);
  if (range.start > range.end || range.end > data_.len()) {
    return std::unexpected(
        IoError::make(IoErrorKind::InvalidData,
                      fmt::format("doc store checkpoint {} lies outside the {} bytes of data",
                                  c.debug_string(), data_.len())));
  }
  auto stored = data_.read_bytes_slice(range);
  if (!stored) return std::unexpected(stored.error());
  auto raw = compressors::decompress(decompressor_, *stored);
  if (!raw) return std::unexpected(raw.error());
  cache_->put(range.start, *raw);
  return std::move(*raw);
}

Result<OwnedBytes> StoreReader::get_document_bytes(uint32_t doc) const {
  std::optional<Checkpoint> c = skip_index_->seek(doc);
  if (!c)
    return std::unexpected(
        KestrowError::invalid_argument(fmt::format("Failed to lookup Doc #{}.", doc)));
  auto block = read_block(*c);
  if (!block) return std::unexpected(KestrowError(std::move(block.error())));
  // Unsigned: a corrupt checkpoint starting after `doc` gives a position past the block's count.
  auto range = block_read_index(*block, doc - c->doc_range.start);
  if (!range) return std::unexpected(std::move(range.error()));
  return block->slice(range->start, range->end);
}

Result<documents::schema::KestrowDocument> StoreReader::get(uint32_t doc) const {
  auto bytes = get_document_bytes(doc);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return documents::schema::document::read_stored_document(bytes->as_slice());
}

// Walks the whole last layer and keeps the final range end, so the cost grows with the number of
// blocks. An empty index gives 0.
uint32_t StoreReader::num_docs() const {
  uint32_t n = 0;
  index::LayerCursor cursor = skip_index_->checkpoints();
  while (auto c = cursor.next()) n = c->doc_range.end;
  return n;
}

RawDocIterator StoreReader::iter_raw(const kestrow_common::ReadOnlyBitSet* alive) const {
  return RawDocIterator(*this, alive);
}

// A null `alive` means that no document is filtered out. The first block is loaded here because
// next() moves on only when a doc passes the current range.
RawDocIterator::RawDocIterator(StoreReader reader, const kestrow_common::ReadOnlyBitSet* alive)
    : reader_(std::move(reader)), block_(OwnedBytes()) {
  if (alive) alive_ = *alive;
  num_docs_ = reader_.num_docs();
  cursor_ = reader_.block_checkpoints();
  current_ = cursor_.next();
  load_block();
}

// A read error is kept in block_ and not reported here; next() returns it for the live documents
// of that block, and iteration resumes with the following one.
void RawDocIterator::load_block() {
  if (current_) block_ = reader_.read_block(*current_);
  pos_in_block_ = 0;
}

std::optional<Result<OwnedBytes>> RawDocIterator::next() {
  while (next_doc_ < num_docs_) {
    const uint32_t doc = next_doc_++;
    // A loop, so that checkpoints whose range ends at or before `doc` are passed over.
    while (current_ && doc >= current_->doc_range.end) {
      current_ = cursor_.next();
      load_block();
    }
    if (alive_ && !alive_->contains(doc)) {
      // A deleted document still has its slot in the block; without this step the later ones would
      // be read from the wrong position.
      ++pos_in_block_;
      continue;
    }
    if (!current_) {
      return Result<OwnedBytes>(std::unexpected(KestrowError(DataCorruption::comment_only(
          "the current checkpoint in the doc store iterator is none, this should never happen"))));
    }
    if (!block_) {
      return Result<OwnedBytes>(std::unexpected(KestrowError(
          IoError::make(block_.error().kind, "error when reading block in doc store"))));
    }
    auto range = block_read_index(*block_, pos_in_block_++);
    if (!range) return Result<OwnedBytes>(std::unexpected(std::move(range.error())));
    return Result<OwnedBytes>(block_->slice(range->start, range->end));
  }
  return std::nullopt;
}

}  // namespace kestrow::formats::store
