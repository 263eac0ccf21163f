/*
 * Opens one of a segment's files for reading or writing: the meta turns the file kind into a
 * relative path, the index's directory opens it, and directory errors are wrapped as KestrowError.
 */
#include "kestrow/segment/index/segment.h"

namespace kestrow::segment::index {

Result<kestrow_common::FileSlice> Segment::open_read(SegmentFileKind kind) const {
  auto file = index_.directory().open_read(meta_.relative_path(kind));
  if (!file) return std::unexpected(KestrowError(std::move(file.error())));
  return std::move(*file);
}

Result<files::directory::WritePtr> Segment::open_write(SegmentFileKind kind) const {
  auto writer = index_.directory().open_write(meta_.relative_path(kind));
  if (!writer) return std::unexpected(KestrowError(std::move(writer.error())));
  return std::move(*writer);
}

}  // namespace kestrow::segment::index
