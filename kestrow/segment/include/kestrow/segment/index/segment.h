// Segment: an index handle paired with one segment's meta; opens the segment's component files
// through the managed directory (footer checked on read, added on terminate, files registered).
#pragma once

#include "kestrow/files/directory/directory.h"
#include "kestrow/files/error.h"
#include "kestrow/segment/index/index_core.h"
#include "kestrow/segment/index/segment_meta.h"

namespace kestrow::segment::index {

class Segment {
 public:
  Segment(IndexCore index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  // The component file's body (OpenReadError when it cannot be opened or its footer is bad).
  Result<kestrow_common::FileSlice> open_read(SegmentFileKind kind) const;
  // A new component file (OpenWriteError when it exists or cannot be created).
  Result<files::directory::WritePtr> open_write(SegmentFileKind kind) const;
  // The same segment finished with `max_doc` documents (SegmentMeta::with_max_doc).
  Segment with_max_doc(uint32_t max_doc) && {
    return Segment(std::move(index_), meta_.with_max_doc(max_doc));
  }

  const SegmentId& id() const { return meta_.id(); }
  const SegmentMeta& meta() const { return meta_; }
  const IndexCore& index() const { return index_; }
  const documents::schema::Schema& schema() const { return index_.schema(); }

 private:
  IndexCore index_;
  SegmentMeta meta_;
};

}  // namespace kestrow::segment::index
