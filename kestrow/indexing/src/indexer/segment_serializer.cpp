#include "kestrow/indexer/segment_serializer.h"

#include "indexer/io_result.h"

namespace kestrow::indexer {

using index::SegmentFileKind;

namespace {

// The block size of the temporary store of a segment sorted after indexing.
constexpr size_t kTempStoreBlockSize = 16000;

}  // namespace

Result<SegmentSerializer> SegmentSerializer::for_segment(index::Segment segment,
                                                         bool is_for_merge) {
  const index::IndexSettings& settings = segment.index().settings();
  const bool sorts_afterwards = settings.sort_by_field.has_value() && !is_for_merge;
  auto store_write =
      segment.open_write(sorts_afterwards ? SegmentFileKind::StoreTemp : SegmentFileKind::Store);
  if (!store_write) return std::unexpected(std::move(store_write.error()));
  auto store_writer =
      sorts_afterwards
          ? store::StoreWriter::create(std::move(*store_write), store::Compressor::None,
                                       kTempStoreBlockSize,
                                       settings.docstore_compress_dedicated_thread)
          : store::StoreWriter::create(std::move(*store_write), settings.docstore_compression,
                                       settings.docstore_blocksize,
                                       settings.docstore_compress_dedicated_thread);
  if (!store_writer) return std::unexpected(KestrowError(std::move(store_writer.error())));

  auto fast_field_write = segment.open_write(SegmentFileKind::Fast);
  if (!fast_field_write) return std::unexpected(std::move(fast_field_write.error()));
  auto fieldnorm_write = segment.open_write(SegmentFileKind::FieldNorm);
  if (!fieldnorm_write) return std::unexpected(std::move(fieldnorm_write.error()));

  const index::SegmentMeta& meta = segment.meta();
  auto postings_serializer = postings::InvertedIndexSerializer::open(
      segment.schema(), segment.index().directory(), meta.relative_path(SegmentFileKind::Term),
      meta.relative_path(SegmentFileKind::Idx), meta.relative_path(SegmentFileKind::Pos));
  if (!postings_serializer) return std::unexpected(std::move(postings_serializer.error()));

  return SegmentSerializer(std::move(segment), std::move(*store_writer),
                           std::move(*fast_field_write),
                           fieldnorm::FieldNormsSerializer(std::move(*fieldnorm_write)),
                           std::move(*postings_serializer));
}

store::StoreWriter SegmentSerializer::exchange_store_writer(store::StoreWriter writer) {
  store::StoreWriter previous = std::move(*store_writer_);
  store_writer_.emplace(std::move(writer));
  return previous;
}

Result<void> SegmentSerializer::close() && {
  if (auto fieldnorms = extract_fieldnorms_serializer()) {
    if (auto r = detail::from_io(std::move(*fieldnorms).close()); !r) return r;
  }
  if (auto r = detail::from_io(fast_field_write_.flush()); !r) return r;
  if (auto r = detail::from_io(fast_field_write_.terminate_ref()); !r) return r;
  if (auto r = detail::from_io(std::move(postings_serializer_).close()); !r) return r;
  return detail::from_io(store_writer_->close());
}

}  // namespace kestrow::indexer
