// PackedWriter: a bit packer whose stream goes to a Write in chunks, so that writing a payload
// costs one call into the sink per 64 KiB rather than per value.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrow_bitpacker/bitpacker.h"
#include "kestrow_columnar/column_values/u64_based/line.h"
#include "kestrow_columnar/column_values/u64_based/stats.h"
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
  // The stats that start every payload.
  void write_stats(const ColumnStats& stats) { stats.serialize(buf_); }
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

// A line and the width of the residuals stored along it, as the linear codecs store them.
struct LineAndWidth {
  Line line;
  uint8_t num_bits = 0;
};

inline void write_line_and_width(const LineAndWidth& record, std::vector<uint8_t>& out) {
  record.line.serialize(out);
  out.push_back(record.num_bits);
}

// Errors: the VInt error, "failed to fill whole buffer" (UnexpectedEof) without a width byte,
// InvalidData for a width the bit stream cannot read.
kestrow_common::IoResult<LineAndWidth> read_line_and_width(std::span<const uint8_t>& data);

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
