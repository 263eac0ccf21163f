// FileHandle: read-only random access to a file of fixed length, shared between threads.
// FileSlice: a not-yet-read byte range of a handle; cutting it only changes the range.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kestrow_common/io_error.h"
#include "kestrow_common/owned_bytes.h"

namespace kestrow_common {

class FileHandle : public HasLen {
 public:
  virtual std::string debug_string() const = 0;
  virtual IoResult<OwnedBytes> read_bytes(ByteRange range) const = 0;
  virtual std::future<IoResult<OwnedBytes>> read_bytes_async(ByteRange range) const = 0;
};

class FileSlice {
 public:
  // A slice over an empty in-memory handle.
  FileSlice();
  // A slice over the whole handle.
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);
  FileSlice(std::shared_ptr<const FileHandle> handle, ByteRange range)
      : handle_(std::move(handle)), range_(range) {}

  static FileSlice empty_slice() { return FileSlice(); }
  static FileSlice from_bytes(const OwnedBytes& bytes);
  static FileSlice from_vector(std::vector<uint8_t> bytes);

  uint64_t len() const { return range_.end > range_.start ? range_.end - range_.start : 0; }
  bool is_empty() const { return len() == 0; }
  ByteRange range() const { return range_; }
  const std::shared_ptr<const FileHandle>& handle() const { return handle_; }

  // Sub-slices relative to this slice, sharing its handle. Out-of-range cuts are assertion
  // failures.
  FileSlice slice(uint64_t from, uint64_t to) const;
  FileSlice slice_from(uint64_t from) const;
  FileSlice slice_to(uint64_t to) const;
  FileSlice slice_from_end(uint64_t n) const;
  std::pair<FileSlice, FileSlice> split(uint64_t at) const;
  std::pair<FileSlice, FileSlice> split_from_end(uint64_t n) const;

  // The bytes of the whole slice (a view for memory-mapped files).
  IoResult<OwnedBytes> read_bytes() const;
  // The bytes of a range relative to the slice; an end past the slice length is an InvalidInput
  // error.
  IoResult<OwnedBytes> read_bytes_slice(ByteRange range) const;
  std::future<IoResult<OwnedBytes>> read_bytes_async(ByteRange range) const;

  // This slice as a handle, so that it can be sliced again as a file.
  std::shared_ptr<FileHandle> into_handle() const;

  // "FileSlice(OwnedBytes([1, 2, 3], len=3), 0..3)"
  std::string debug_string() const;

 private:
  FileSlice sub_range(uint64_t rel_start, uint64_t rel_end, bool keep_end) const;

  std::shared_ptr<const FileHandle> handle_;
  ByteRange range_;
};

}  // namespace kestrow_common
