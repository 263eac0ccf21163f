/*
 * Provides cheap views into immutable bytes whose storage is kept alive by a shared holder.
 * Slicing, splitting and reading from the front only move a pointer and a length, and the views
 * they yield share the same owner, so the storage goes away with the last of them. Bounds
 * violations end in an assertion failure instead of an error result. A view can also be wrapped as
 * a file handle, which forwards its reads to the view.
 */
#include "kestrow_common/owned_bytes.h"

#include <fmt/format.h>

#include <algorithm>

#include "kestrow_common/assert.h"
#include "kestrow_common/file_slice.h"

namespace kestrow_common {
namespace {

class EmptyHolder final : public ByteHolder {
 public:
  // Points at a real byte with length zero, so an empty view still has a non-null data pointer.
  std::span<const uint8_t> bytes() const override { return {kEmpty, 0}; }

 private:
  static constexpr uint8_t kEmpty[1] = {0};
};

class VectorHolder final : public ByteHolder {
 public:
  explicit VectorHolder(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::span<const uint8_t> bytes() const override { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Default-constructed views share this one holder, so creating them allocates nothing after the
// first use.
const std::shared_ptr<const ByteHolder>& empty_holder() {
  static const std::shared_ptr<const ByteHolder> holder = std::make_shared<EmptyHolder>();
  return holder;
}

class OwnedBytesHandle final : public FileHandle {
 public:
  explicit OwnedBytesHandle(OwnedBytes bytes) : bytes_(std::move(bytes)) {}
  uint64_t len() const override { return bytes_.len(); }
  std::string debug_string() const override { return bytes_.debug_string(); }
  IoResult<OwnedBytes> read_bytes(ByteRange range) const override {
    return bytes_.read_bytes(range);
  }
  std::future<IoResult<OwnedBytes>> read_bytes_async(ByteRange range) const override {
    return bytes_.read_bytes_async(range);
  }

 private:
  OwnedBytes bytes_;
};

}  // namespace

OwnedBytes::OwnedBytes() : data_(empty_holder()->bytes().data()), len_(0), owner_(empty_holder()) {}

OwnedBytes OwnedBytes::make(std::shared_ptr<const ByteHolder> holder) {
  // A null holder yields the ordinary empty view.
  if (!holder) return OwnedBytes();
  // The span must be taken before the holder is moved into the result.
  std::span<const uint8_t> bytes = holder->bytes();
  return OwnedBytes(bytes.data(), bytes.size(), std::move(holder));
}

OwnedBytes OwnedBytes::from_vector(std::vector<uint8_t> bytes) {
  return make(std::make_shared<VectorHolder>(std::move(bytes)));
}

OwnedBytes OwnedBytes::from_string(std::string_view text) {
  return from_vector(std::vector<uint8_t>(text.begin(), text.end()));
}

OwnedBytes OwnedBytes::slice(uint64_t from, uint64_t to) const {
  // Checked first so that to - from cannot wrap. Together with the next check it also bounds from.
  // For five bytes, slice(1, 4) gives data_ + 1 and length 3.
  if (from > to) {
    assertion_failed(fmt::format("slice index starts at {} but ends at {}", from, to));
  }
  if (to > len_) {
    assertion_failed(
        fmt::format("range end index {} out of range for slice of length {}", to, len_));
  }
  return OwnedBytes(data_ + from, to - from, owner_);
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::split(uint64_t at) const {
  // Splitting at len_ is allowed and leaves an empty right half.
  KESTROW_ASSERT(at <= len_, "mid > len");
  return {OwnedBytes(data_, at, owner_), OwnedBytes(data_ + at, len_ - at, owner_)};
}

size_t OwnedBytes::read(std::span<uint8_t> out) {
  size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), len_));
  // An empty span may carry a null pointer, which memcpy does not accept even for zero bytes.
  if (n != 0) std::memcpy(out.data(), data_, n);
  // The view consumes what it copied, so the next read continues there; a short count means the
  // view ran out.
  data_ += n;
  len_ -= n;
  return n;
}

void OwnedBytes::advance(uint64_t n) {
  if (n > len_) {
    assertion_failed(
        fmt::format("range start index {} out of range for slice of length {}", n, len_));
  }
  data_ += n;
  len_ -= n;
}

uint8_t OwnedBytes::read_u8() {
  if (len_ == 0) assertion_failed("index out of bounds: the len is 0 but the index is 0");
  uint8_t b = *data_;
  ++data_;
  --len_;
  return b;
}

// The read happens before returning, so the future is already ready and get does not block.
std::future<IoResult<OwnedBytes>> OwnedBytes::read_bytes_async(ByteRange range) const {
  std::promise<IoResult<OwnedBytes>> promise;
  promise.set_value(read_bytes(range));
  return promise.get_future();
}

std::shared_ptr<FileHandle> OwnedBytes::into_handle() const {
  return std::make_shared<OwnedBytesHandle>(*this);
}

std::string OwnedBytes::debug_string() const {
  std::string out = "OwnedBytes([";
  // Caps the listing at ten bytes to keep the text short for large buffers; the true length
  // follows.
  size_t shown = static_cast<size_t>(std::min<uint64_t>(len_, 10));
  for (size_t i = 0; i < shown; ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(data_[i]);
  }
  out += fmt::format("], len={})", len_);
  return out;
}

}  // namespace kestrow_common
