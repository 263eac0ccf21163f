// IndexCore: what every part made from an index handle shares with it: the folder's
// ManagedDirectory, the schema, the settings, the single-thread executor that runs searches, the
// two tokenizer managers (indexed text, fast-field text) and the inventory of live segment metas.
// Segments, searchers and the writer keep one; the handle itself (Index, "kestrow/handle/index/index.h")
// is an IndexCore with the ways in: opening, readers and the writer. Copies share all of these
// except the settings, which are copied; any copy may be used from any thread.
//
// Only one index writer exists per folder at a time, across processes: `acquire_writer_lock`
// takes the folder's ".kestrow-writer.lock" without waiting, and the writer keeps the returned lock
// for its whole life.
#pragma once

#include <memory>
#include <vector>

#include "kestrow/documents/schema/schema.h"
#include "kestrow/documents/tokenizer/text_analyzer.h"
#include "kestrow/files/directory/managed_directory.h"
#include "kestrow/files/error.h"
#include "kestrow/files/executor.h"
#include "kestrow/segment/index/index_meta.h"
#include "kestrow/segment/index/index_settings.h"
#include "kestrow/segment/index/segment_meta.h"

namespace kestrow::segment::index {

class Segment;

// The text of the LockFailure when another writer holds the folder.
inline constexpr const char* kIndexWriterLockText =
    "Failed to acquire index lock. If you are using a regular directory, this means there is "
    "already an `IndexWriter` working on this `Directory`, in this process or in another process.";

class IndexCore {
 public:
  // Reads and parses meta.json again; its segments join this index's inventory.
  Result<IndexMeta> load_metas() const;
  // The segments of the current meta.json, in file order.
  Result<std::vector<SegmentMeta>> searchable_segment_metas() const;
  Result<std::vector<Segment>> searchable_segments() const;
  // A brand-new segment with a fresh random id, tracked in the inventory.
  Segment new_segment() const;
  // This index paired with a meta.
  Segment segment(SegmentMeta meta) const;

  // The writer lock, held while the returned lock lives; a busy lock (this process or another) is
  // LockFailure carrying the lock error and kIndexWriterLockText.
  Result<files::directory::DirectoryLock> acquire_writer_lock() const;

  // Replace the analyzers for indexed text / fast-field text (earlier copies keep theirs).
  void set_tokenizers(documents::tokenizer::TokenizerManager manager) {
    tokenizers_ = std::move(manager);
  }
  void set_fast_field_tokenizers(documents::tokenizer::TokenizerManager manager) {
    fast_field_tokenizers_ = std::move(manager);
  }

  const files::directory::ManagedDirectory& directory() const { return directory_; }
  const documents::schema::Schema& schema() const { return schema_; }
  const IndexSettings& settings() const { return settings_; }
  const documents::tokenizer::TokenizerManager& tokenizers() const { return tokenizers_; }
  const documents::tokenizer::TokenizerManager& fast_field_tokenizers() const {
    return fast_field_tokenizers_;
  }
  const Executor& executor() const { return *executor_; }
  const SegmentMetaInventory& inventory() const { return inventory_; }

 protected:
  IndexCore(files::directory::ManagedDirectory directory, documents::schema::Schema schema,
            IndexSettings settings, SegmentMetaInventory inventory)
      : directory_(std::move(directory)),
        schema_(std::move(schema)),
        settings_(std::move(settings)),
        executor_(std::make_shared<const Executor>(Executor::single_thread())),
        tokenizers_(documents::tokenizer::TokenizerManager::with_defaults()),
        fast_field_tokenizers_(documents::tokenizer::TokenizerManager::with_defaults()),
        inventory_(std::move(inventory)) {}

 private:
  files::directory::ManagedDirectory directory_;
  documents::schema::Schema schema_;
  IndexSettings settings_;
  std::shared_ptr<const Executor> executor_;
  documents::tokenizer::TokenizerManager tokenizers_;
  documents::tokenizer::TokenizerManager fast_field_tokenizers_;
  SegmentMetaInventory inventory_;
};

// Reads and parses meta.json: OpenReadError when it cannot be read (also when missing),
// DataCorruption of "meta.json" when it is not UTF-8 or does not parse (the comment quotes the
// reader's error and the content).
Result<IndexMeta> load_metas(const files::directory::Directory& directory,
                             const SegmentMetaInventory& inventory);
// Writes meta.json: the pretty form and one line feed, after syncing the folder, by atomic write.
Result<void> save_metas(const IndexMeta& meta, const files::directory::Directory& directory);
// Writes the meta.json of a new index (no segments, opstamp 0) and syncs the folder once more.
Result<void> save_new_metas(const documents::schema::Schema& schema, const IndexSettings& settings,
                            const files::directory::Directory& directory);

}  // namespace kestrow::segment::index
