// PackedWriter: a bit packer whose stream goes to a Write in chunks, so that writing a payload
// costs one call into the sink per 64 KiB rather than per value.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrow_bitpacker/bitpacker.h"
#include "kestrow_common/writer.h"

namespace kestrow_columnar::column_values::u64_based {

class PackedWriter {
 public:
  explicit PackedWriter(kestrow_common::Write& out) : out_(out) { buf_.reserve(CHUNK + 16); }

  kestrow_common::IoResult<void> write(uint64_t value, uint8_t num_bits) {
    packer_.write(value, num_bits, buf_);
    if (buf_.size() >= CHUNK) return flush();
    return {};
  }
  // Bytes outside the bit stream (the packer must be empty or closed).
  kestrow_common::IoResult<void> write_bytes(std::span<const uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    if (buf_.size() >= CHUNK) return flush();
    return {};
  }
  // Writes the pending bits to a whole byte.
  void close() { packer_.close(buf_); }
  kestrow_common::IoResult<void> flush() {
    if (buf_.empty()) return {};
    auto r = out_.write_all(buf_);
    buf_.clear();
    return r;
  }

 private:
  static constexpr size_t CHUNK = 64 * 1024;
  kestrow_common::Write& out_;
  kestrow_bitpacker::BitPacker packer_;
  std::vector<uint8_t> buf_;
};

// Bytes that n values of width w take.
inline uint64_t packed_len(uint64_t n, uint32_t num_bits) { return (n * num_bits + 7) / 8; }

// The number of bytes of the engine's VInt form of a value.
inline uint64_t vint_len(uint64_t v) {
  uint64_t n = 1;
  while (v >= 128) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace kestrow_columnar::column_values::u64_based
