/*
 * Loads and stores the index's meta file and hands out segments bound to the index. Loading takes
 * the raw bytes through a UTF-8 check to IndexMeta::deserialize, which registers the segments in
 * the given inventory; storing renders the meta as JSON and replaces the file in one atomic write.
 * The IndexCore methods build on the free load_metas with the index's own directory and inventory.
 * They read the file again at each call, so the searchable segments are those of the last saved
 * meta and not of a cached list.
 */
#include "kestrow/segment/index/index_core.h"

#include <fmt/format.h>

#include "kestrow/segment/index/segment.h"
#include "kestrow_common/debug_fmt.h"
#include "kestrow_common/logging.h"
#include "marrowby_json/utf8.h"

namespace kestrow::segment::index {

using files::directory::Directory;
using files::directory::ManagedDirectory;
using files::directory::META_FILEPATH;

namespace {

constexpr const char* kIndexCoreLog = "kestrow::index::index";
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
  // Checked ahead of parsing so that bad bytes get a message of their own and the content quoted
  // in the parse error below is valid text.
  if (!marrowby_json::utf8::is_valid_utf8(text)) {
    KESTROW_LOG_ERROR(kIndexCoreLog, "Meta data is not valid utf8.");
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
  // The directory is synced before the meta file is replaced, so that the entries of files the new
  // meta names are durable first. In the other order a crash could leave a meta that refers to
  // files missing from the directory.
  if (auto r = directory.sync_directory(); !r) return std::unexpected(KestrowError(r.error()));
  if (auto r = directory.atomic_write(
          META_FILEPATH(),
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      !r) {
    return std::unexpected(KestrowError(r.error()));
  }
  // The text ends in the newline added above, so it has at least one character and the log shows
  // the JSON without its line end.
  KESTROW_LOG_DEBUG(kSaveTarget, "Saved metas {}",
                    kestrow_common::debug_quote(std::string_view(text).substr(0, text.size() - 1)));
  return {};
}

Result<void> save_new_metas(const documents::schema::Schema& schema, const IndexSettings& settings,
                            const Directory& directory) {
  if (auto r = save_metas(IndexMeta::with_schema(schema, settings), directory); !r) return r;
  // save_metas syncs only ahead of its write. This second sync covers the directory entry of the
  // meta file just written, which in a new index did not exist before.
  if (auto r = directory.sync_directory(); !r) return std::unexpected(KestrowError(r.error()));
  return {};
}

Result<IndexMeta> IndexCore::load_metas() const {
  return index::load_metas(directory_, inventory_);
}

Result<std::vector<SegmentMeta>> IndexCore::searchable_segment_metas() const {
  auto meta = load_metas();
  if (!meta) return std::unexpected(std::move(meta.error()));
  return std::move(meta->segments);
}

Result<std::vector<Segment>> IndexCore::searchable_segments() const {
  auto metas = searchable_segment_metas();
  if (!metas) return std::unexpected(std::move(metas.error()));
  std::vector<Segment> segments;
  segments.reserve(metas->size());
  // Each segment is built on this IndexCore and takes over its meta, so the local list is spent
  // after the loop.
  for (SegmentMeta& m : *metas) segments.emplace_back(*this, std::move(m));
  return segments;
}

Segment IndexCore::new_segment() const {
  // The document count starts at 0, which SegmentMeta::with_max_doc requires when the real count
  // is set later.
  return Segment(*this, inventory_.new_segment_meta(SegmentId::generate_random(), 0));
}

Segment IndexCore::segment(SegmentMeta meta) const { return Segment(*this, std::move(meta)); }

Result<files::directory::DirectoryLock> IndexCore::acquire_writer_lock() const {
  auto lock = directory_.acquire_lock(files::directory::INDEX_WRITER_LOCK());
  if (!lock) {
    return std::unexpected(
        KestrowError::lock_failure(std::move(lock.error()), kIndexWriterLockText));
  }
  return std::move(*lock);
}

}  // namespace kestrow::segment::index
