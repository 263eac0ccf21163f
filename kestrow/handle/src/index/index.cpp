/*
 * Opens, creates and probes index folders, and starts the writer on an opened one. Opening and
 * creating meet in open_from_metas, which builds the handle: opening reads the metadata from disk
 * first, creating writes it and then builds its own copy in memory. A step that fails passes its
 * error on and ends the call.
 */
#include "kestrow/handle/index/index.h"

#include <fmt/format.h>

#include "kestrow/indexing/indexer/index_writer.h"

namespace kestrow::handle::index {

using segment::index::IndexMeta;
using segment::index::save_new_metas;
using segment::index::SegmentMetaInventory;

using files::directory::Directory;
using files::directory::ManagedDirectory;
using files::directory::META_FILEPATH;

Result<Index> Index::open(std::unique_ptr<Directory> directory) {
  auto managed = ManagedDirectory::wrap(std::move(directory));
  if (!managed) return std::unexpected(std::move(managed.error()));
  SegmentMetaInventory inventory;
  // The loaded segments join this local inventory, so the same inventory must go into the handle.
  auto meta = segment::index::load_metas(*managed, inventory);
  if (!meta) return std::unexpected(std::move(meta.error()));
  return open_from_metas(std::move(*managed), *meta, std::move(inventory));
}

Result<bool> Index::exists(const Directory& directory) {
  auto exists = directory.exists(META_FILEPATH());
  if (!exists) return std::unexpected(KestrowError(std::move(exists.error())));
  return *exists;
}

Index Index::open_from_metas(ManagedDirectory directory, const IndexMeta& meta,
                             SegmentMetaInventory inventory) {
  return Index(std::move(directory), meta.schema, meta.index_settings, std::move(inventory));
}

Result<indexing::indexer::IndexWriter> Index::writer(size_t num_threads,
                                                     size_t overall_memory_budget) const {
  // Locking first lets a busy folder fail before any worker starts; the lock then moves into the
  // writer.
  auto lock = acquire_writer_lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Integer division drops the remainder: 100 over 3 threads gives 33 each. The floor of 1 only
  // avoids dividing by zero; create still receives the original num_threads.
  const size_t per_thread = overall_memory_budget / std::max<size_t>(num_threads, 1);
  return indexing::indexer::IndexWriter::create(*this, num_threads, per_thread, std::move(*lock));
}

Result<documents::schema::Schema> IndexBuilder::get_expect_schema() const {
  if (!schema_) return std::unexpected(KestrowError::index_builder_missing_argument("schema"));
  return *schema_;
}

Result<void> IndexBuilder::validate() const {
  if (!schema_) return std::unexpected(KestrowError::invalid_argument("no schema passed"));
  if (!settings_.sort_by_field) return {};
  const std::string& name = settings_.sort_by_field->field;
  auto field = schema_->get_field(name);
  if (!field) {
    return std::unexpected(KestrowError::invalid_argument(
        fmt::format("Field to sort index {} not found in schema", name)));
  }
  if (!schema_->get_field_entry(*field).is_fast()) {
    return std::unexpected(KestrowError::invalid_argument(fmt::format(
        "Field {} is no fast field. Field needs to be a single value fast field to be used to "
        "sort an index",
        name)));
  }
  return {};
}

Result<Index> IndexBuilder::create(std::unique_ptr<Directory> directory) const {
  // Checked before validation, so an existing index is reported as such even when the schema is
  // missing too.
  auto exists = Index::exists(*directory);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return std::unexpected(KestrowError::index_already_exists());
  if (auto r = validate(); !r) return std::unexpected(std::move(r.error()));
  auto managed = ManagedDirectory::wrap(std::move(directory));
  if (!managed) return std::unexpected(std::move(managed.error()));
  // validate has confirmed that schema_ is set, which this dereference and the next rely on.
  if (auto r = save_new_metas(*schema_, settings_, *managed); !r) {
    return std::unexpected(std::move(r.error()));
  }
  IndexMeta meta = IndexMeta::with_schema(*schema_, settings_);
  Index index = Index::open_from_metas(std::move(*managed), meta, SegmentMetaInventory());
  // open_from_metas takes no tokenizers, so the builder's managers replace the handle's defaults.
  index.set_tokenizers(tokenizers_);
  index.set_fast_field_tokenizers(fast_field_tokenizers_);
  return index;
}

}  // namespace kestrow::handle::index
