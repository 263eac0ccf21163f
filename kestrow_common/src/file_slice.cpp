/*
 * Provides views of a byte range inside a shared file handle. Slicing only computes new absolute
 * bounds on the same handle; bytes are fetched when a read method passes such a range to it. A
 * slice can itself be wrapped as a handle, so slices can be nested. Bad bounds trip an assertion
 * when slicing but come back as InvalidInput errors from the ranged reads.
 */
#include "kestrow_common/file_slice.h"

#include <fmt/format.h>

#include "kestrow_common/assert.h"

namespace kestrow_common {
namespace {

// Presents a slice as a handle: offsets are relative to the slice, whose read methods check and
// shift them. It holds its own FileSlice, so it does not depend on the lifetime of the one it was
// made from.
class SliceHandle final : public FileHandle {
 public:
  explicit SliceHandle(FileSlice slice) : slice_(std::move(slice)) {}
  uint64_t len() const override { return slice_.len(); }
  std::string debug_string() const override { return slice_.debug_string(); }
  IoResult<OwnedBytes> read_bytes(ByteRange range) const override {
    return slice_.read_bytes_slice(range);
  }
  std::future<IoResult<OwnedBytes>> read_bytes_async(ByteRange range) const override {
    return slice_.read_bytes_async(range);
  }

 private:
  FileSlice slice_;
};

// One empty handle, created on first use, serves all default-constructed slices, so handle_ is set
// even there.
std::shared_ptr<const FileHandle> empty_handle() {
  static const std::shared_ptr<const FileHandle> handle = OwnedBytes().into_handle();
  return handle;
}

// Wraps a known result in a future that is already complete, so get() on it does not block.
std::future<IoResult<OwnedBytes>> ready(IoResult<OwnedBytes> value) {
  std::promise<IoResult<OwnedBytes>> promise;
  promise.set_value(std::move(value));
  return promise.get_future();
}

}  // namespace

FileSlice::FileSlice() : handle_(empty_handle()), range_{0, 0} {}

FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle) : handle_(std::move(handle)) {
  // Must read the length through handle_, because the parameter has been moved from.
  range_ = ByteRange{0, handle_->len()};
}

FileSlice FileSlice::from_bytes(const OwnedBytes& bytes) { return FileSlice(bytes.into_handle()); }

FileSlice FileSlice::from_vector(std::vector<uint8_t> bytes) {
  return from_bytes(OwnedBytes::from_vector(std::move(bytes)));
}

// Offsets are relative to this slice: on range 100..200, slice(10, 20) gives 110..120. With
// keep_end set, rel_end is ignored and the current end stays.
FileSlice FileSlice::sub_range(uint64_t rel_start, uint64_t rel_end, bool keep_end) const {
  // Unsigned wrap-around on overflow is caught by the ordering checks below.
  uint64_t start = range_.start + rel_start;
  KESTROW_ASSERT(start >= range_.start && start <= range_.end,
                 "assertion failed: start <= orig_range.end");
  uint64_t end = keep_end ? range_.end : range_.start + rel_end;
  KESTROW_ASSERT(end >= start && (keep_end || end >= range_.start),
                 "assertion failed: end >= start");
  KESTROW_ASSERT(end <= range_.end, "assertion failed: end <= orig_range.end");
  return FileSlice(handle_, ByteRange{start, end});
}

FileSlice FileSlice::slice(uint64_t from, uint64_t to) const { return sub_range(from, to, false); }
FileSlice FileSlice::slice_from(uint64_t from) const { return sub_range(from, 0, true); }
FileSlice FileSlice::slice_to(uint64_t to) const { return sub_range(0, to, false); }

FileSlice FileSlice::slice_from_end(uint64_t n) const {
  // len - n wraps for n > len, which the first check reports.
  return sub_range(len() - n, 0, true);
}

// Both halves share the handle and meet at the cut, which belongs to the second. Cutting at 0 or
// at the length leaves one half empty.
std::pair<FileSlice, FileSlice> FileSlice::split(uint64_t at) const {
  return {slice_to(at), slice_from(at)};
}

std::pair<FileSlice, FileSlice> FileSlice::split_from_end(uint64_t n) const {
  return split(len() - n);
}

IoResult<OwnedBytes> FileSlice::read_bytes() const { return handle_->read_bytes(range_); }

IoResult<OwnedBytes> FileSlice::read_bytes_slice(ByteRange range) const {
  // Together with the order check below, this keeps both ends inside the slice, so the additions
  // that form the absolute range stay within range_.
  if (range.end > len()) {
    return std::unexpected(
        IoError::make(IoErrorKind::InvalidInput,
                      fmt::format("end of requested range exceeds the fileslice length ({} > {})",
                                  range.end, len())));
  }
  if (range.start > range.end) {
    return std::unexpected(IoError::make(
        IoErrorKind::InvalidInput,
        fmt::format("start of requested range exceeds its end ({} > {})", range.start, range.end)));
  }
  return handle_->read_bytes(ByteRange{range_.start + range.start, range_.start + range.end});
}

std::future<IoResult<OwnedBytes>> FileSlice::read_bytes_async(ByteRange range) const {
  // Computed before the checks, but a sum that wrapped is not used, because a range.end beyond the
  // length is rejected first.
  uint64_t abs_end = range_.start + range.end;
  if (range.end > len() || abs_end > range_.end || range.start > range.end) {
    // The error travels inside the future, so callers handle bad ranges and failed reads in the
    // same place.
    return ready(std::unexpected(
        IoError::make(IoErrorKind::InvalidInput, "`to` exceeds the fileslice length")));
  }
  return handle_->read_bytes_async(ByteRange{range_.start + range.start, abs_end});
}

std::shared_ptr<FileHandle> FileSlice::into_handle() const {
  return std::make_shared<SliceHandle>(*this);
}

std::string FileSlice::debug_string() const {
  return fmt::format("FileSlice({}, {}..{})", handle_->debug_string(), range_.start, range_.end);
}

}  // namespace kestrow_common
