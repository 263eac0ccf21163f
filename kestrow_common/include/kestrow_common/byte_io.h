// Reading from the front of a byte source and writing to a byte sink, for the binary codings.
//
// Byte sources: an OwnedBytes or a std::span<const uint8_t> (consumed from the front in place), or
// any type with `size_t read(std::span<uint8_t>)`. Byte sinks: a std::vector<uint8_t> (appended
// to), a Write, or a pointer to one.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "kestrow_common/io_error.h"
#include "kestrow_common/writer.h"

namespace kestrow_common {

// A span read from its front.
class SliceReader {
 public:
  explicit SliceReader(std::span<const uint8_t> data) : data_(data) {}
  size_t read(std::span<uint8_t> out) {
    size_t n = out.size() < data_.size() ? out.size() : data_.size();
    if (n != 0) std::memcpy(out.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }
  std::span<const uint8_t> as_slice() const { return data_; }
  void advance(size_t n) { data_ = data_.subspan(n); }
  bool empty() const { return data_.empty(); }

 private:
  std::span<const uint8_t> data_;
};

// Sources whose remaining bytes can be looked at in place.
template <typename R>
concept ContiguousSource = requires(R& r, size_t n) {
  { r.as_slice() } -> std::convertible_to<std::span<const uint8_t>>;
  r.advance(n);
};

template <typename R>
std::span<const uint8_t> remaining(R& r) {
  if constexpr (std::is_same_v<R, std::span<const uint8_t>>) {
    return r;
  } else {
    return r.as_slice();
  }
}

// Copies up to out.size() bytes from the front; returns how many were read.
template <typename R>
size_t read_some(R& r, std::span<uint8_t> out) {
  if constexpr (std::is_same_v<R, std::span<const uint8_t>>) {
    size_t n = out.size() < r.size() ? out.size() : r.size();
    if (n != 0) std::memcpy(out.data(), r.data(), n);
    r = r.subspan(n);
    return n;
  } else {
    return r.read(out);
  }
}

inline IoError unexpected_eof_error() {
  return IoError::make(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

// Fills `out` completely or fails with "failed to fill whole buffer" (the bytes present are
// consumed).
template <typename R>
IoResult<void> read_exact(R& r, std::span<uint8_t> out) {
  size_t got = read_some(r, out);
  if (got != out.size()) return std::unexpected(unexpected_eof_error());
  return {};
}

template <typename W>
IoResult<void> write_bytes(W& w, std::span<const uint8_t> bytes) {
  if constexpr (std::is_same_v<W, std::vector<uint8_t>>) {
    w.insert(w.end(), bytes.begin(), bytes.end());
    return {};
  } else {
    return detail::deref(w).write_all(bytes);
  }
}

}  // namespace kestrow_common
