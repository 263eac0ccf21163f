#include "kestrow/index/index.h"

#include <fmt/format.h>

#include "kestrow/index/segment.h"
#include "kestrow/indexer/index_writer.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_common/logging.h"
#include "marrowby_json/utf8.h"

namespace kestrow::index {

using directory::Directory;
using directory::ManagedDirectory;
using directory::META_FILEPATH;

namespace {

constexpr const char* kTarget = "kestrow::index::index";
constexpr const char* kSaveTarget = "kestrow::indexer::segment_updater";

// The JSON reader's error in debug form: Error("missing field `x`", line: 1, column: 2).
std::string json_error_debug(const marrowby_json::Error& e) {
  auto [line, column] = e.position.value_or(std::pair<size_t, size_t>{0, 0});
  return fmt::format("Error({}, line: {}, column: {})", kestrow_common::debug_quote(e.message),
                     line, column);
}

}  // namespace

Result<IndexMeta> load_metas(const Directory& directory, const SegmentMetaInventory& inventory) {
  auto content = directory.atomic_read(META_FILEPATH());
  if (!content) return std::unexpected(KestrowError(std::move(content.error())));
  std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
  if (!marrowby_json::utf8::is_valid_utf8(text)) {
    KESTROW_LOG_ERROR(kTarget, "Meta data is not valid utf8.");
    return std::unexpected(KestrowError(
        DataCorruption::in_file(META_FILEPATH(), "Meta file does not contain valid utf8 file.")));
  }
  auto meta = IndexMeta::deserialize(text, inventory);
  if (!meta) {
    return std::unexpected(KestrowError(DataCorruption::in_file(
        META_FILEPATH(),
        fmt::format("Meta file cannot be deserialized. {}. Content: {}",
                    json_error_debug(meta.error()), kestrow_common::debug_quote(text)))));
  }
  return std::move(*meta);
}

Result<void> save_metas(const IndexMeta& meta, const Directory& directory) {
  KESTROW_LOG_INFO(kSaveTarget, "save metas");
  std::string text;
  text.reserve(128);
  text += meta.to_pretty_json();
  text += '\n';
  if (auto r = directory.sync_directory(); !r) return std::unexpected(KestrowError(r.error()));
  if (auto r = directory.atomic_write(
          META_FILEPATH(),
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      !r) {
    return std::unexpected(KestrowError(r.error()));
  }
  KESTROW_LOG_DEBUG(kSaveTarget, "Saved metas {}",
                    kestrow_common::debug_quote(std::string_view(text).substr(0, text.size() - 1)));
  return {};
}

Result<void> save_new_metas(const schema::Schema& schema, const IndexSettings& settings,
                            const Directory& directory) {
  if (auto r = save_metas(IndexMeta::with_schema(schema, settings), directory); !r) return r;
  if (auto r = directory.sync_directory(); !r) return std::unexpected(KestrowError(r.error()));
  return {};
}

Result<Index> Index::open(std::unique_ptr<Directory> directory) {
  auto managed = ManagedDirectory::wrap(std::move(directory));
  if (!managed) return std::unexpected(std::move(managed.error()));
  SegmentMetaInventory inventory;
  auto meta = index::load_metas(*managed, inventory);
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

Result<IndexMeta> Index::load_metas() const { return index::load_metas(directory_, inventory_); }

Result<std::vector<SegmentMeta>> Index::searchable_segment_metas() const {
  auto meta = load_metas();
  if (!meta) return std::unexpected(std::move(meta.error()));
  return std::move(meta->segments);
}

Result<std::vector<Segment>> Index::searchable_segments() const {
  auto metas = searchable_segment_metas();
  if (!metas) return std::unexpected(std::move(metas.error()));
  std::vector<Segment> segments;
  segments.reserve(metas->size());
  for (SegmentMeta& m : *metas) segments.emplace_back(*this, std::move(m));
  return segments;
}

Segment Index::new_segment() const {
  return Segment(*this, inventory_.new_segment_meta(SegmentId::generate_random(), 0));
}

Segment Index::segment(SegmentMeta meta) const { return Segment(*this, std::move(meta)); }

Result<directory::DirectoryLock> Index::acquire_writer_lock() const {
  auto lock = directory_.acquire_lock(directory::INDEX_WRITER_LOCK());
  if (!lock) {
    return std::unexpected(
        KestrowError::lock_failure(std::move(lock.error()), kIndexWriterLockText));
  }
  return std::move(*lock);
}

Result<indexer::IndexWriter> Index::writer(size_t num_threads, size_t overall_memory_budget) const {
  auto lock = acquire_writer_lock();
  if (!lock) return std::unexpected(std::move(lock.error()));
  const size_t per_thread = overall_memory_budget / std::max<size_t>(num_threads, 1);
  return indexer::IndexWriter::create(*this, num_threads, per_thread, std::move(*lock));
}

Result<schema::Schema> IndexBuilder::get_expect_schema() const {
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
  auto exists = Index::exists(*directory);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return std::unexpected(KestrowError::index_already_exists());
  if (auto r = validate(); !r) return std::unexpected(std::move(r.error()));
  auto managed = ManagedDirectory::wrap(std::move(directory));
  if (!managed) return std::unexpected(std::move(managed.error()));
  if (auto r = save_new_metas(*schema_, settings_, *managed); !r) {
    return std::unexpected(std::move(r.error()));
  }
  IndexMeta meta = IndexMeta::with_schema(*schema_, settings_);
  Index index = Index::open_from_metas(std::move(*managed), meta, SegmentMetaInventory());
  index.set_tokenizers(tokenizers_);
  index.set_fast_field_tokenizers(fast_field_tokenizers_);
  return index;
}

}  // namespace kestrow::index
