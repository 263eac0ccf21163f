/*
 * Opens the output files of one segment and closes them again at the end of writing. for_segment
 * first registers the paths with the managed directory, then opens the store, fast field, field
 * norm and postings writers, and returns the first error it meets. The store writer can be
 * exchanged until its closing starts. Closing is spread over threads: the store may start early
 * through start_closing_store, and close starts it if that has not happened, then waits for
 * everything.
 */
#include "kestrow/indexing/indexer/segment_serializer.h"

#include <array>
#include <memory>

#include "indexer/io_result.h"
#include "kestrow_common/assert.h"
#include "kestrow_common/run_beside.h"

namespace kestrow::indexing::indexer {

using segment::index::SegmentFileKind;

namespace {

// The block size of the temporary store of a segment sorted after indexing.
constexpr size_t kTempStoreBlockSize = 16000;

}  // namespace

Result<SegmentSerializer> SegmentSerializer::for_segment(segment::index::Segment segment,
                                                         bool is_for_merge) {
  const segment::index::IndexSettings& settings = segment.index().settings();
  // A merge writes its store in final form at once, even for a sorted index. Only a sorted segment
  // that does not come from a merge goes through the temporary store.
  const bool sorts_afterwards = settings.sort_by_field.has_value() && !is_for_merge;
  const segment::index::SegmentMeta& meta = segment.meta();
  // The files made below, registered with one save of the managed list rather than one each.
  const std::array<files::directory::Path, 6> files = {
      meta.relative_path(sorts_afterwards ? SegmentFileKind::StoreTemp : SegmentFileKind::Store),
      meta.relative_path(SegmentFileKind::Fast),
      meta.relative_path(SegmentFileKind::FieldNorm),
      meta.relative_path(SegmentFileKind::Term),
      meta.relative_path(SegmentFileKind::Idx),
      meta.relative_path(SegmentFileKind::Pos)};
  // Registration comes before the first file is created: garbage_collect_files deletes only
  // registered paths, so a file left behind by a failure further down can still be collected.
  if (auto r = segment.index().directory().register_files_as_managed(files); !r) {
    return std::unexpected(KestrowError(
        files::directory::OpenWriteError::wrap_io(std::move(r.error()), files.front())));
  }
  auto store_write =
      segment.open_write(sorts_afterwards ? SegmentFileKind::StoreTemp : SegmentFileKind::Store);
  if (!store_write) return std::unexpected(std::move(store_write.error()));
  // The temporary store ignores the compression and block size of the settings: it is written
  // uncompressed in its own block size. The final store follows the settings.
  auto store_writer =
      sorts_afterwards
          ? formats::store::StoreWriter::create(
                std::move(*store_write), formats::store::Compressor::None, kTempStoreBlockSize,
                settings.docstore_compress_dedicated_thread)
          : formats::store::StoreWriter::create(
                std::move(*store_write), settings.docstore_compression, settings.docstore_blocksize,
                settings.docstore_compress_dedicated_thread);
  if (!store_writer) return std::unexpected(KestrowError(std::move(store_writer.error())));

  auto fast_field_write = segment.open_write(SegmentFileKind::Fast);
  if (!fast_field_write) return std::unexpected(std::move(fast_field_write.error()));
  auto fieldnorm_write = segment.open_write(SegmentFileKind::FieldNorm);
  if (!fieldnorm_write) return std::unexpected(std::move(fieldnorm_write.error()));

  auto postings_serializer = formats::postings::InvertedIndexSerializer::open(
      segment.schema(), segment.index().directory(), meta.relative_path(SegmentFileKind::Term),
      meta.relative_path(SegmentFileKind::Idx), meta.relative_path(SegmentFileKind::Pos));
  if (!postings_serializer) return std::unexpected(std::move(postings_serializer.error()));

  // settings and meta may refer into segment, so it is moved only here, after their last use.
  return SegmentSerializer(std::move(segment), std::move(*store_writer),
                           std::move(*fast_field_write),
                           fieldnorm::FieldNormsSerializer(std::move(*fieldnorm_write)),
                           std::move(*postings_serializer));
}

// Must come before start_closing_store, which leaves store_writer_ empty. The previous writer goes
// to the caller unclosed.
formats::store::StoreWriter SegmentSerializer::exchange_store_writer(
    formats::store::StoreWriter writer) {
  formats::store::StoreWriter previous = std::move(*store_writer_);
  store_writer_.emplace(std::move(writer));
  return previous;
}

void SegmentSerializer::start_closing_store() {
  // A second call does nothing, so close can call this whether or not the closing was started
  // earlier.
  if (store_closing_ || !store_writer_) return;
  // The job owns the writer through the shared pointer and does not touch the serializer, which
  // may be moved while the store is closing.
  auto writer = std::make_shared<formats::store::StoreWriter>(std::move(*store_writer_));
  store_writer_.reset();
  store_closing_.emplace(
      kestrow_common::run_beside([writer] { return detail::from_io(writer->close()); }));
}

Result<void> SegmentSerializer::close() && {
  // Terminating a file syncs it to disk. The store and the postings files close on threads of
  // their own while the norms and fast fields close here, so that their syncs wait on the disk
  // together rather than one after another.
  start_closing_store();
  KESTROW_ASSERT(store_closing_.has_value(), "a segment serializer closes its store once");
  std::future<Result<void>> store = std::move(*store_closing_);
  store_closing_.reset();
  auto postings = kestrow_common::run_beside(
      [this] { return detail::from_io(std::move(postings_serializer_).close()); });
  // The lambda keeps an early return on error inside it, so that close still goes on to wait for
  // the other two. The norms are skipped if their serializer has already been taken out.
  Result<void> own = [this]() -> Result<void> {
    if (auto fieldnorms = extract_fieldnorms_serializer()) {
      if (auto r = detail::from_io(std::move(*fieldnorms).close()); !r) return r;
    }
    if (auto r = detail::from_io(fast_field_write_.flush()); !r) return r;
    return detail::from_io(fast_field_write_.terminate_ref());
  }();
  // Both results are awaited before any error is returned, because the postings job works on this
  // object and must not outlive the call. If several parts fail, the norms and fast fields are
  // reported first, then the postings, then the store.
  Result<void> postings_closed = postings.get();
  Result<void> store_closed = store.get();
  if (!own) return own;
  if (!postings_closed) return postings_closed;
  return store_closed;
}

}  // namespace kestrow::indexing::indexer
