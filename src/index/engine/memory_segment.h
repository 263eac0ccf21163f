#pragma once
// One engine segment built in memory from a list of documents, for what the index on disk does
// not hold yet: the chunks of sessions that changed since the index was built, or the markers of
// one session. It is made exactly as the index writer makes a segment (the same segment writer,
// schema and pipelines), without the writer's threads, commits or files on disk, and read through
// an ordinary segment reader, so a query sees its documents as it would see them in the index.
//
// Document ids are the positions in the list given. Read-only once built; any number of threads
// may search it at once.
#include <cstdint>
#include <memory>
#include <span>

#include "kestrow/documents/schema/document.h"
#include "kestrow/documents/schema/schema.h"
#include "kestrow/documents/tokenizer/text_analyzer.h"
#include "kestrow/files/directory/directory.h"
#include "kestrow/files/error.h"
#include "kestrow/formats/store/reader.h"
#include "kestrow/handle/index/index.h"
#include "kestrow/segment/index/index_core.h"
#include "kestrow/segment/index/segment_reader.h"

namespace marrowby_lib::index {

// An index of the schema, with the pipelines, in `directory` (none: a new one in memory) without
// a meta.json: the host of segments made in memory, which nothing commits to.
kestrow::Result<kestrow::handle::index::Index> memory_index(
    const kestrow::documents::schema::Schema& schema,
    const kestrow::documents::tokenizer::TokenizerManager& tokenizers,
    std::unique_ptr<kestrow::files::directory::Directory> directory = nullptr,
    kestrow::segment::index::IndexSettings settings = {});

class MemorySegment {
 public:
  class Builder;

  // None for an empty list. Errors: the segment writer's (a value of the wrong kind, say).
  static kestrow::Result<std::shared_ptr<const MemorySegment>> build(
      const kestrow::documents::schema::Schema& schema,
      const kestrow::documents::tokenizer::TokenizerManager& tokenizers,
      std::span<const kestrow::documents::schema::KestrowDocument> documents);

  const kestrow::segment::index::SegmentReader& reader() const { return reader_; }
  const kestrow::segment::index::IndexCore& index() const { return index_; }
  // The stored documents, by id.
  kestrow::Result<kestrow::documents::schema::KestrowDocument> doc(uint32_t id) const {
    return store_.get(id);
  }
  // The bytes its files take in memory.
  uint64_t bytes() const { return bytes_; }
  // What it costs the process: the memory it holds as the allocator counts it (its files with
  // their spare room, the reader's tables, the store's cache), measured when it was built; never
  // less than its files.
  uint64_t memory() const { return memory_; }

 private:
  MemorySegment(kestrow::segment::index::IndexCore index,
                kestrow::segment::index::SegmentReader reader,
                kestrow::formats::store::StoreReader store, uint64_t bytes, uint64_t memory)
      : index_(std::move(index)),
        reader_(std::move(reader)),
        store_(std::move(store)),
        bytes_(bytes),
        memory_(memory) {}

  kestrow::segment::index::IndexCore index_;
  kestrow::segment::index::SegmentReader reader_;
  kestrow::formats::store::StoreReader store_;
  uint64_t bytes_ = 0;
  uint64_t memory_ = 0;
};

// A segment built a document at a time: each document goes to the segment writer as it comes and
// may be freed at once, so a large list costs the writer's tables, never the documents as well.
// `build` is this over a list. Belongs to one thread.
class MemorySegment::Builder {
 public:
  // `expected_documents` sizes the writer's term table (a guess; the table grows past it).
  // Errors: the segment writer's.
  static kestrow::Result<Builder> start(
      const kestrow::documents::schema::Schema& schema,
      const kestrow::documents::tokenizer::TokenizerManager& tokenizers,
      size_t expected_documents = 0);

  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  // Errors: the segment writer's (a value of the wrong kind, say); the builder is then done with.
  kestrow::Result<void> add(kestrow::documents::schema::KestrowDocument document);
  size_t documents() const;

  // The segment of the documents added; none when there were none.
  kestrow::Result<std::shared_ptr<const MemorySegment>> finish() &&;

 private:
  struct State;
  explicit Builder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace marrowby_lib::index
