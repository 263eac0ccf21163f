// SegmentSerializer: the open output files of one new segment — its document store (or, for a
// segment that is sorted after indexing, its temporary store), the fast-field file, the field-norm
// composite file and the term dictionary, postings and positions files.
//
// The segment writer and the merger write each component through it and end with `close`, which
// terminates every file still open. The field-norm serializer is taken out once (it must be
// closed before the norms are read back); the store writer can be exchanged for the one that
// rewrites the store in sorted order.
#pragma once

#include <future>
#include <optional>

#include "kestrow/files/directory/directory.h"
#include "kestrow/files/error.h"
#include "kestrow/formats/postings/inverted_index_serializer.h"
#include "kestrow/formats/store/writer.h"
#include "kestrow/indexing/fieldnorm/fieldnorm_writer.h"
#include "kestrow/segment/index/segment.h"

namespace kestrow::indexing::indexer {

class SegmentSerializer {
 public:
  // Opens the store (".store.temp" without compression when the index is sorted and this is not a
  // merge, else ".store" with the index's store settings), then ".fast", ".fieldnorm" and the
  // inverted-index files. OpenWriteError for a file that cannot be created, IoError when the store
  // writer cannot start.
  static Result<SegmentSerializer> for_segment(segment::index::Segment segment, bool is_for_merge);

  SegmentSerializer(SegmentSerializer&&) noexcept = default;
  SegmentSerializer& operator=(SegmentSerializer&&) noexcept = default;

  const segment::index::Segment& segment() const { return segment_; }
  formats::store::StoreWriter& get_store_writer() { return *store_writer_; }
  // Puts `writer` in the place of the current store writer and gives the current one back.
  formats::store::StoreWriter exchange_store_writer(formats::store::StoreWriter writer);
  files::directory::WritePtr& get_fast_field_write() { return fast_field_write_; }
  // The field-norm serializer; nothing once it was taken.
  std::optional<fieldnorm::FieldNormsSerializer> extract_fieldnorms_serializer() {
    return std::exchange(fieldnorms_serializer_, std::nullopt);
  }
  formats::postings::InvertedIndexSerializer& get_postings_serializer() {
    return postings_serializer_;
  }
  // The store writer's current block and offset list (none once the store is closing).
  size_t mem_usage() const { return store_writer_ ? store_writer_->mem_usage() : 0; }

  // Starts closing the store on a thread of its own, once every document is in it and the store
  // will not be exchanged: its last block and its sync to disk then overlap the writing of the
  // other files. `close` waits for it and reports its outcome.
  void start_closing_store();

  // Closes, in this order, the field-norm file (when still held), the fast-field file, the
  // inverted-index files and the store. The first failure is an IoError and skips the rest.
  Result<void> close() &&;

 private:
  SegmentSerializer(segment::index::Segment segment, formats::store::StoreWriter store_writer,
                    files::directory::WritePtr fast_field_write,
                    fieldnorm::FieldNormsSerializer fieldnorms_serializer,
                    formats::postings::InvertedIndexSerializer postings_serializer)
      : segment_(std::move(segment)),
        store_writer_(std::move(store_writer)),
        fast_field_write_(std::move(fast_field_write)),
        fieldnorms_serializer_(std::move(fieldnorms_serializer)),
        postings_serializer_(std::move(postings_serializer)) {}

  segment::index::Segment segment_;
  std::optional<formats::store::StoreWriter> store_writer_;
  // The store's close once start_closing_store began it; the writer is the task's own.
  std::optional<std::future<Result<void>>> store_closing_;
  files::directory::WritePtr fast_field_write_;
  std::optional<fieldnorm::FieldNormsSerializer> fieldnorms_serializer_;
  formats::postings::InvertedIndexSerializer postings_serializer_;
};

}  // namespace kestrow::indexing::indexer
