/*
 * Builds a searchable segment wholly in memory. A builder opens an index over a RAM directory,
 * feeds documents one by one to a segment writer, then finalizes the writer and opens a segment
 * reader and a store reader on the result. The state shared between these steps sits in one heap
 * object, which finishing takes and destroys, so a builder can be finished once. Building from a
 * list runs the same steps in a loop. Failures come back as error results, while having no
 * documents is a success that holds a null pointer.
 */
#include "index/engine/memory_segment.h"

#include <algorithm>
#include <utility>

#include "index/freed_memory.h"
#include "kestrow/files/directory/ram_directory.h"
#include "kestrow/handle/index/index.h"
#include "kestrow/indexing/indexer/segment_writer.h"

namespace marrowby_lib::index {

namespace {

// What the segment writer may hold before the documents go to their files: enough for the term
// table of a few thousand chunks, more only for more documents.
size_t writer_budget_for(size_t documents) {
  // For 3000 documents this gives 1048576 + 512 * 3000 = 2584576 bytes. The 64 MiB cap is reached
  // at 129024 documents. The engine's minimum is applied last, so it wins over both.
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

// Defined here so that the header needs only a forward declaration.
struct MemorySegment::Builder::State {
  size_t allocated_before = 0;  // allocated_bytes() when it started
  std::unique_ptr<kestrow::files::directory::RamDirectory> measure;  // shares the files
  kestrow::handle::index::Index index;
  kestrow::segment::index::Segment segment;
  kestrow::indexing::indexer::SegmentWriter writer;
  kestrow::indexing::indexer::AddOperation operation;
};

MemorySegment::Builder::Builder(std::unique_ptr<State> state) : state_(std::move(state)) {}
MemorySegment::Builder::Builder(Builder&&) noexcept = default;
MemorySegment::Builder& MemorySegment::Builder::operator=(Builder&&) noexcept = default;
// The destructor and the moves are defaulted here, not in the header, because deleting through the
// unique_ptr needs State to be complete.
MemorySegment::Builder::~Builder() = default;

kestrow::Result<MemorySegment::Builder> MemorySegment::Builder::start(
    const kestrow::documents::schema::Schema& schema,
    const kestrow::documents::tokenizer::TokenizerManager& tokenizers, size_t expected_documents) {
  // Read before anything is allocated, so that the difference taken in finish covers the
  // directory, the index and the readers too.
  const size_t before = allocated_bytes();
  auto ram = std::make_unique<kestrow::files::directory::RamDirectory>();
  // Copied before `ram` is moved into the index; finish asks this copy for the total size of the
  // files.
  auto measure = std::make_unique<kestrow::files::directory::RamDirectory>(*ram);
  kestrow::segment::index::IndexSettings settings;
  // The store is written on this thread: a segment of a few documents needs no thread of its own.
  settings.docstore_compress_dedicated_thread = false;
  auto index = memory_index(schema, tokenizers, std::move(ram), std::move(settings));
  if (!index) return std::unexpected(std::move(index.error()));
  kestrow::segment::index::Segment segment = index->new_segment();
  auto writer = kestrow::indexing::indexer::SegmentWriter::for_segment(
      writer_budget_for(expected_documents), segment);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return Builder(std::unique_ptr<State>(new State{.allocated_before = before,
                                                  .measure = std::move(measure),
                                                  .index = std::move(*index),
                                                  .segment = std::move(segment),
                                                  .writer = std::move(*writer),
                                                  .operation = {}}));
}

kestrow::Result<void> MemorySegment::Builder::add(
    kestrow::documents::schema::KestrowDocument document) {
  State& s = *state_;
  // The count of documents already added serves as the stamp: 0 for the first, 1 for the second,
  // and so on.
  s.operation.opstamp = s.writer.max_doc();
  s.operation.document = std::move(document);
  auto added = s.writer.add_document(s.operation);
  // Lets go of the document's contents now, whether or not the add succeeded, instead of holding
  // them until the next add.
  s.operation.document = {};
  return added;
}

size_t MemorySegment::Builder::documents() const { return state_->writer.max_doc(); }

// Takes the state out of the builder first, so on every path, errors included, the builder is left
// empty and must not be used for add or documents again.
kestrow::Result<std::shared_ptr<const MemorySegment>> MemorySegment::Builder::finish() && {
  std::unique_ptr<State> s = std::move(state_);
  // Read before finalize consumes the writer.
  const uint32_t count = s->writer.max_doc();
  if (count == 0) return std::shared_ptr<const MemorySegment>();
  if (auto finalized = std::move(s->writer).finalize(); !finalized)
    return std::unexpected(std::move(finalized.error()));
  // The segment was created before its size was known; the reader is opened on this version, which
  // carries the final count.
  const auto done = std::move(s->segment).with_max_doc(count);
  auto reader = kestrow::segment::index::SegmentReader::open(done);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto store = reader->get_store_reader(kStoreCacheBlocks);
  if (!store) return std::unexpected(std::move(store.error()));
  // Taken after finalize has written the files and before the reset below destroys `measure`.
  const uint64_t bytes = s->measure->total_mem_usage();
  // Held as non-const until `memory_` is filled in below; the 0 passed here stands only until
  // then.
  std::shared_ptr<MemorySegment> made(
      new MemorySegment(s->index, std::move(*reader), std::move(*store), bytes, 0));
  // What is left allocated once the writer and its tables are gone is what the segment holds
  // (other threads' allocations meanwhile may count too: a cost told high, never below its files).
  const size_t before = s->allocated_before;
  // Frees the writer and the rest of the state before the second measurement; `before` was copied
  // out because it lived there.
  s.reset();
  const size_t after = allocated_bytes();
  // With 3 MB of files, a growth of 5 MB gives 5 MB. If other threads freed memory and the total
  // fell, the growth counts as 0, not as a wrapped unsigned number, and the result is 3 MB.
  made->memory_ = std::max<uint64_t>(bytes, after > before ? after - before : 0);
  return std::shared_ptr<const MemorySegment>(std::move(made));
}

kestrow::Result<std::shared_ptr<const MemorySegment>> MemorySegment::build(
    const kestrow::documents::schema::Schema& schema,
    const kestrow::documents::tokenizer::TokenizerManager& tokenizers,
    std::span<const kestrow::documents::schema::KestrowDocument> documents) {
  if (documents.empty()) return std::shared_ptr<const MemorySegment>();
  auto builder = Builder::start(schema, tokenizers, documents.size());
  if (!builder) return std::unexpected(std::move(builder.error()));
  for (const auto& document : documents) {
    // Passes a copy, since add takes its document by value and the caller's list is const. The
    // first failure abandons the whole segment.
    if (auto added = builder->add(document); !added)
      return std::unexpected(std::move(added.error()));
  }
  return std::move(*builder).finish();
}

}  // namespace marrowby_lib::index
