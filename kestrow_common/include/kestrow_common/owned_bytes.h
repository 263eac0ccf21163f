// OwnedBytes: an immutable byte buffer shared by reference counting.
//
// Copies and every view cut from a buffer (slice, split, front reads) share one holder and never
// copy a byte; the holder (a byte vector, the static empty string, a memory-mapped file) is
// released when the last view referring to it goes away. The view [data, data + len) always lies
// inside the holder's bytes. Safe to share between threads: only the reference count changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrow_common/io_error.h"

namespace kestrow_common {

// A byte range [start, end) within a file or buffer.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Anything with a length.
class HasLen {
 public:
  virtual ~HasLen() = default;
  virtual uint64_t len() const = 0;
  bool is_empty() const { return len() == 0; }
};

// Keeps bytes alive at a fixed address for as long as it lives. OwnedBytes asks for the bytes once.
class ByteHolder {
 public:
  virtual ~ByteHolder() = default;
  virtual std::span<const uint8_t> bytes() const = 0;
};

class FileHandle;

class OwnedBytes {
 public:
  // An empty buffer over the static empty byte string.
  OwnedBytes();

  // Takes ownership of a holder and views all of its bytes.
  static OwnedBytes make(std::shared_ptr<const ByteHolder> holder);
  static OwnedBytes from_vector(std::vector<uint8_t> bytes);
  static OwnedBytes from_string(std::string_view text);  // copies the text
  static OwnedBytes empty_bytes() { return OwnedBytes(); }

  const uint8_t* data() const { return data_; }
  uint64_t len() const { return len_; }
  size_t size() const { return static_cast<size_t>(len_); }
  bool is_empty() const { return len_ == 0; }
  bool empty() const { return len_ == 0; }
  std::span<const uint8_t> as_slice() const { return {data_, static_cast<size_t>(len_)}; }
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(data_), static_cast<size_t>(len_)};
  }
  std::vector<uint8_t> to_vector() const { return {data_, data_ + len_}; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  // The sub-view [from, to), sharing the holder. from > to or to > len is an assertion failure.
  OwnedBytes slice(uint64_t from, uint64_t to) const;
  // [0, at) and [at, len). at > len is the assertion failure "mid > len".
  std::pair<OwnedBytes, OwnedBytes> split(uint64_t at) const;

  // Sequential reading from the front: copies min(out.size(), len) bytes and moves the view past
  // them.
  size_t read(std::span<uint8_t> out);
  // Moves the view n bytes forward; n > len is an assertion failure.
  void advance(uint64_t n);
  // Reads one byte; the caller checks that the view is not empty (assertion failure otherwise).
  uint8_t read_u8();

  // As a file handle: the sub-view of the range, never an I/O error.
  IoResult<OwnedBytes> read_bytes(ByteRange range) const { return slice(range.start, range.end); }
  std::future<IoResult<OwnedBytes>> read_bytes_async(ByteRange range) const;
  // This buffer as a shared file handle that slices can point into.
  std::shared_ptr<FileHandle> into_handle() const;

  // "OwnedBytes([1, 2, 3], len=3)": at most the first ten bytes, then the full length.
  std::string debug_string() const;

  // Number of views sharing the holder (for tests of release behaviour).
  long use_count() const { return owner_.use_count(); }

  friend bool operator==(const OwnedBytes& a, const OwnedBytes& b) {
    return a.len_ == b.len_ && (a.len_ == 0 || std::memcmp(a.data_, b.data_, a.len_) == 0);
  }

 private:
  OwnedBytes(const uint8_t* data, uint64_t len, std::shared_ptr<const ByteHolder> owner)
      : data_(data), len_(len), owner_(std::move(owner)) {}

  const uint8_t* data_;
  uint64_t len_;
  std::shared_ptr<const ByteHolder> owner_;
};

}  // namespace kestrow_common
