// Index: the engine's handle on one index folder; IndexBuilder creates new ones.
//
// A handle bundles the folder's ManagedDirectory, the schema, the settings, the single-thread
// executor that runs searches, the two tokenizer managers (indexed text, fast-field text) and the
// inventory of live segment metas. Copies share all of these except the settings, which are copied;
// any copy may be used from any thread.
//
// Only one index writer exists per folder at a time, across processes: `acquire_writer_lock`
// takes the folder's ".kestrow-writer.lock" without waiting, and the writer keeps the returned lock
// for its whole life. Readers come from `reader_builder` (the index writer is built on this handle
// too).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kestrow/directory/managed_directory.h"
#include "kestrow/error.h"
#include "kestrow/executor.h"
#include "kestrow/index/index_meta.h"
#include "kestrow/index/index_settings.h"
#include "kestrow/index/segment_meta.h"
#include "kestrow/schema/schema.h"
#include "kestrow/tokenizer/text_analyzer.h"

namespace kestrow::reader {
class IndexReader;
class IndexReaderBuilder;
}  // namespace kestrow::reader

namespace kestrow::indexer {
class IndexWriter;
}  // namespace kestrow::indexer

namespace kestrow::index {

class Segment;

// The text of the LockFailure when another writer holds the folder.
inline constexpr const char* kIndexWriterLockText =
    "Failed to acquire index lock. If you are using a regular directory, this means there is "
    "already an `IndexWriter` working on this `Directory`, in this process or in another process.";

class Index {
 public:
  // Opens the index of an opened directory: wraps it, reads meta.json, default tokenizers.
  static Result<Index> open(std::unique_ptr<directory::Directory> directory);
  // Whether the directory holds "meta.json" (an I/O failure is OpenReadError).
  static Result<bool> exists(const directory::Directory& directory);
  // A handle over already loaded metadata; takes the directory and the inventory. Cannot fail.
  static Index open_from_metas(directory::ManagedDirectory directory, const IndexMeta& meta,
                               SegmentMetaInventory inventory);

  // Reads and parses meta.json again; its segments join this handle's inventory.
  Result<IndexMeta> load_metas() const;
  // The segments of the current meta.json, in file order.
  Result<std::vector<SegmentMeta>> searchable_segment_metas() const;
  Result<std::vector<Segment>> searchable_segments() const;
  // A brand-new segment with a fresh random id, tracked in the inventory.
  Segment new_segment() const;
  // This handle paired with a meta.
  Segment segment(SegmentMeta meta) const;

  // A reader builder with the default options (include "kestrow/reader/index_reader.h").
  reader::IndexReaderBuilder reader_builder() const;
  // A reader with the default options: reader_builder().try_into().
  Result<reader::IndexReader> reader() const;

  // The writer lock, held while the returned lock lives; a busy lock (this process or another) is
  // LockFailure carrying the lock error and kIndexWriterLockText.
  Result<directory::DirectoryLock> acquire_writer_lock() const;

  // The index's single writer (include "kestrow/indexer/index_writer.h"): takes the writer lock
  // (the LockFailure above when busy), then starts `num_threads` workers sharing
  // `overall_memory_budget` equally (InvalidArgument when a share is out of bounds).
  Result<indexer::IndexWriter> writer(size_t num_threads, size_t overall_memory_budget) const;

  // Replace the analyzers for indexed text / fast-field text (earlier copies keep theirs).
  void set_tokenizers(tokenizer::TokenizerManager manager) { tokenizers_ = std::move(manager); }
  void set_fast_field_tokenizers(tokenizer::TokenizerManager manager) {
    fast_field_tokenizers_ = std::move(manager);
  }

  const directory::ManagedDirectory& directory() const { return directory_; }
  const schema::Schema& schema() const { return schema_; }
  const IndexSettings& settings() const { return settings_; }
  const tokenizer::TokenizerManager& tokenizers() const { return tokenizers_; }
  const tokenizer::TokenizerManager& fast_field_tokenizers() const {
    return fast_field_tokenizers_;
  }
  const Executor& executor() const { return *executor_; }
  const SegmentMetaInventory& inventory() const { return inventory_; }

 private:
  Index(directory::ManagedDirectory directory, schema::Schema schema, IndexSettings settings,
        SegmentMetaInventory inventory)
      : directory_(std::move(directory)),
        schema_(std::move(schema)),
        settings_(std::move(settings)),
        executor_(std::make_shared<const Executor>(Executor::single_thread())),
        tokenizers_(tokenizer::TokenizerManager::with_defaults()),
        fast_field_tokenizers_(tokenizer::TokenizerManager::with_defaults()),
        inventory_(std::move(inventory)) {}

  directory::ManagedDirectory directory_;
  schema::Schema schema_;
  IndexSettings settings_;
  std::shared_ptr<const Executor> executor_;
  tokenizer::TokenizerManager tokenizers_;
  tokenizer::TokenizerManager fast_field_tokenizers_;
  SegmentMetaInventory inventory_;
};

class IndexBuilder {
 public:
  IndexBuilder()
      : tokenizers_(tokenizer::TokenizerManager::with_defaults()),
        fast_field_tokenizers_(tokenizer::TokenizerManager::with_defaults()) {}

  IndexBuilder schema(schema::Schema schema) && {
    schema_ = std::move(schema);
    return std::move(*this);
  }
  IndexBuilder settings(IndexSettings settings) && {
    settings_ = std::move(settings);
    return std::move(*this);
  }
  IndexBuilder tokenizers(tokenizer::TokenizerManager manager) && {
    tokenizers_ = std::move(manager);
    return std::move(*this);
  }
  IndexBuilder fast_field_tokenizers(tokenizer::TokenizerManager manager) && {
    fast_field_tokenizers_ = std::move(manager);
    return std::move(*this);
  }

  // The schema, or IndexBuilderMissingArgument "schema".
  Result<schema::Schema> get_expect_schema() const;
  // No schema; a sort field missing from the schema or not a fast field: InvalidArgument.
  Result<void> validate() const;
  // Creates the index in an opened directory: IndexAlreadyExists when it holds meta.json (nothing
  // is written then), the validation errors, the errors of writing meta.json.
  Result<Index> create(std::unique_ptr<directory::Directory> directory) const;

 private:
  std::optional<schema::Schema> schema_;
  IndexSettings settings_;
  tokenizer::TokenizerManager tokenizers_;
  tokenizer::TokenizerManager fast_field_tokenizers_;
};

// Reads and parses meta.json: OpenReadError when it cannot be read (also when missing),
// DataCorruption of "meta.json" when it is not UTF-8 or does not parse (the comment quotes the
// reader's error and the content).
Result<IndexMeta> load_metas(const directory::Directory& directory,
                             const SegmentMetaInventory& inventory);
// Writes meta.json: the pretty form and one line feed, after syncing the folder, by atomic write.
Result<void> save_metas(const IndexMeta& meta, const directory::Directory& directory);
// Writes the meta.json of a new index (no segments, opstamp 0) and syncs the folder once more.
Result<void> save_new_metas(const schema::Schema& schema, const IndexSettings& settings,
                            const directory::Directory& directory);

}  // namespace kestrow::index
