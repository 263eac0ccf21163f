// Index: the engine's handle on one index folder; IndexBuilder creates new ones.
//
// A handle is the IndexCore that its segments, searchers and writer share (the folder's
// ManagedDirectory, the schema, the settings, the search executor, the tokenizer managers and the
// inventory of live segment metas, "kestrow/segment/index/index_core.h") together with the ways in:
// opening a folder, readers (`reader_builder`) and the single index writer (`writer`). Copies
// share all of these except the settings, which are copied; any copy may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kestrow/documents/schema/schema.h"
#include "kestrow/documents/tokenizer/text_analyzer.h"
#include "kestrow/files/directory/managed_directory.h"
#include "kestrow/files/error.h"
#include "kestrow/segment/index/index_core.h"
#include "kestrow/segment/index/index_meta.h"
#include "kestrow/segment/index/index_settings.h"
#include "kestrow/segment/index/segment_meta.h"

namespace kestrow::handle::reader {
class IndexReader;
class IndexReaderBuilder;
}  // namespace kestrow::handle::reader

namespace kestrow::indexing::indexer {
class IndexWriter;
}  // namespace kestrow::indexing::indexer

namespace kestrow::handle::index {

using segment::index::IndexCore;
using segment::index::IndexMeta;
using segment::index::IndexSettings;
using segment::index::SegmentMetaInventory;

class Index : public IndexCore {
 public:
  // Opens the index of an opened directory: wraps it, reads meta.json, default tokenizers.
  static Result<Index> open(std::unique_ptr<files::directory::Directory> directory);
  // Whether the directory holds "meta.json" (an I/O failure is OpenReadError).
  static Result<bool> exists(const files::directory::Directory& directory);
  // A handle over already loaded metadata; takes the directory and the inventory. Cannot fail.
  static Index open_from_metas(files::directory::ManagedDirectory directory, const IndexMeta& meta,
                               SegmentMetaInventory inventory);

  // A reader builder with the default options (include "kestrow/handle/reader/index_reader.h").
  reader::IndexReaderBuilder reader_builder() const;
  // A reader with the default options: reader_builder().try_into().
  Result<reader::IndexReader> reader() const;

  // The index's single writer (include "kestrow/indexing/indexer/index_writer.h"): takes the writer lock
  // (the LockFailure of `acquire_writer_lock` when busy), then starts `num_threads` workers
  // sharing `overall_memory_budget` equally (InvalidArgument when a share is out of bounds).
  Result<indexing::indexer::IndexWriter> writer(size_t num_threads,
                                                size_t overall_memory_budget) const;

 private:
  Index(files::directory::ManagedDirectory directory, documents::schema::Schema schema,
        IndexSettings settings, SegmentMetaInventory inventory)
      : IndexCore(std::move(directory), std::move(schema), std::move(settings),
                  std::move(inventory)) {}
};

class IndexBuilder {
 public:
  IndexBuilder()
      : tokenizers_(documents::tokenizer::TokenizerManager::with_defaults()),
        fast_field_tokenizers_(documents::tokenizer::TokenizerManager::with_defaults()) {}

  IndexBuilder schema(documents::schema::Schema schema) && {
    schema_ = std::move(schema);
    return std::move(*this);
  }
  IndexBuilder settings(IndexSettings settings) && {
    settings_ = std::move(settings);
    return std::move(*this);
  }
  IndexBuilder tokenizers(documents::tokenizer::TokenizerManager manager) && {
    tokenizers_ = std::move(manager);
    return std::move(*this);
  }
  IndexBuilder fast_field_tokenizers(documents::tokenizer::TokenizerManager manager) && {
    fast_field_tokenizers_ = std::move(manager);
    return std::move(*this);
  }

  // The schema, or IndexBuilderMissingArgument "schema".
  Result<documents::schema::Schema> get_expect_schema() const;
  // No schema; a sort field missing from the schema or not a fast field: InvalidArgument.
  Result<void> validate() const;
  // Creates the index in an opened directory: IndexAlreadyExists when it holds meta.json (nothing
  // is written then), the validation errors, the errors of writing meta.json.
  Result<Index> create(std::unique_ptr<files::directory::Directory> directory) const;

 private:
  std::optional<documents::schema::Schema> schema_;
  IndexSettings settings_;
  documents::tokenizer::TokenizerManager tokenizers_;
  documents::tokenizer::TokenizerManager fast_field_tokenizers_;
};

}  // namespace kestrow::handle::index
