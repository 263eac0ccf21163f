#include "index/engine/memory_segment.h"

#include <algorithm>
#include <utility>

#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/handle/index/index.h"
#include "kestrow/indexing/indexer/segment_writer.h"

namespace marrowby_lib::index {

namespace {

// What the segment writer may hold before the documents go to their files: enough for the term
// table of a few thousand chunks, more only for more documents.
size_t writer_budget_for(size_t documents) {
  constexpr size_t kBase = 1 << 20;
  constexpr size_t kPerDocument = 512;
  return std::max(kestrow::indexing::indexer::kMinSegmentWriterBudget,
                  std::min<size_t>(kBase + kPerDocument * documents, 64u << 20));
}

// The stored documents are read by a few hits at a time: a small cache.
constexpr size_t kStoreCacheBlocks = 4;

}  // namespace

kestrow::Result<kestrow::handle::index::Index> memory_index(
    const kestrow::documents::schema::Schema& schema,
    const kestrow::documents::tokenizer::TokenizerManager& tokenizers,
    std::unique_ptr<kestrow::files::directory::Directory> directory,
    kestrow::segment::index::IndexSettings settings) {
  if (!directory) directory = std::make_unique<kestrow::files::directory::RamDirectory>();
  auto managed = kestrow::files::directory::ManagedDirectory::wrap(std::move(directory));
  if (!managed) return std::unexpected(std::move(managed.error()));
  auto index = kestrow::handle::index::Index::open_from_metas(
      std::move(*managed), kestrow::segment::index::IndexMeta::with_schema(schema, settings),
      kestrow::segment::index::SegmentMetaInventory());
  index.set_tokenizers(tokenizers);
  return index;
}

kestrow::Result<std::shared_ptr<const MemorySegment>> MemorySegment::build(
    const kestrow::documents::schema::Schema& schema,
    const kestrow::documents::tokenizer::TokenizerManager& tokenizers,
    std::span<const kestrow::documents::schema::KestrowDocument> documents) {
  if (documents.empty()) return std::shared_ptr<const MemorySegment>();
  auto ram = std::make_unique<kestrow::files::directory::RamDirectory>();
  const kestrow::files::directory::RamDirectory files(*ram);  // shares the files, to measure them
  kestrow::segment::index::IndexSettings settings;
  // The store is written on this thread: a segment of a few documents needs no thread of its own.
  settings.docstore_compress_dedicated_thread = false;
  auto index = memory_index(schema, tokenizers, std::move(ram), std::move(settings));
  if (!index) return std::unexpected(std::move(index.error()));
  kestrow::segment::index::Segment segment = index->new_segment();
  auto writer = kestrow::indexing::indexer::SegmentWriter::for_segment(
      writer_budget_for(documents.size()), segment);
  if (!writer) return std::unexpected(std::move(writer.error()));
  kestrow::indexing::indexer::AddOperation operation;
  for (size_t k = 0; k < documents.size(); ++k) {
    operation.opstamp = k;
    operation.document = documents[k];
    if (auto added = writer->add_document(operation); !added)
      return std::unexpected(std::move(added.error()));
  }
  if (auto finalized = std::move(*writer).finalize(); !finalized)
    return std::unexpected(std::move(finalized.error()));
  const auto done = std::move(segment).with_max_doc(static_cast<uint32_t>(documents.size()));
  auto reader = kestrow::segment::index::SegmentReader::open(done);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto store = reader->get_store_reader(kStoreCacheBlocks);
  if (!store) return std::unexpected(std::move(store.error()));
  const uint64_t bytes = files.total_mem_usage();
  return std::shared_ptr<const MemorySegment>(
      new MemorySegment(*index, std::move(*reader), std::move(*store), bytes));
}

}  // namespace marrowby_lib::index
