// DeltaWriter: the block layer of the table writer.
//
// Keys arrive as (keep, suffix) records into the key buffer, values into the value writer; a block
// is written once the key buffer holds more than 4,000 bytes (value bytes do not count). A block
// whose content (value section, then key section) exceeds 2,048 bytes is tried with zstd and kept
// compressed only when strictly smaller. Every byte goes through an 8,192-byte buffer and is
// counted from the table's start, which gives block offsets. One thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "kestrow_common/assert.h"
#include "kestrow_common/owned_bytes.h"
#include "kestrow_common/writer.h"
#include "kestrow_sstable/block_compressor.h"
#include "kestrow_sstable/error.h"
#include "kestrow_sstable/sstable.h"
#include "kestrow_sstable/vint.h"

namespace kestrow_sstable {

template <typename W, typename ValueWriter>
class DeltaWriter {
 public:
  explicit DeltaWriter(W output) : write_(kestrow_common::BufWriter<W>(std::move(output), 8192)) {
    block_.reserve(8000);
  }

  void write_suffix(size_t keep, std::span<const uint8_t> suffix) {
    const size_t add = suffix.size();
    if (keep < 16 && add < 16) {
      block_.push_back(static_cast<uint8_t>((add << 4) | keep));
    } else {
      block_.push_back(1);
      vint::serialize_into_vec(keep, block_);
      vint::serialize_into_vec(add, block_);
    }
    block_.insert(block_.end(), suffix.begin(), suffix.end());
  }

  template <typename V>
  void write_value(const V& value) {
    value_writer_.write(value);
  }

  // Writes the block once the key buffer holds more than 4,000 bytes; gives its byte range.
  IoResult<std::optional<kestrow_common::ByteRange>> flush_block_if_required() {
    if (block_.size() > DEFAULT_KEY_BLOCK_LEN) return flush_block();
    return std::nullopt;
  }

  // Writes the pending keys as one block (nothing when there are none); gives its byte range.
  IoResult<std::optional<kestrow_common::ByteRange>> flush_block() {
    if (block_.empty()) return std::nullopt;
    const uint64_t start = write_.written_bytes();
    value_writer_.serialize_block(scratch_);
    value_writer_.clear();
    const size_t content_len = scratch_.size() + block_.size();
    KESTROW_ASSERT(content_len < 0xFFFF'FFFFu, "sstable block larger than 4 GiB");
    IoResult<void> r;
    if (content_len <= MIN_COMPRESSED_BLOCK_SIZE) {
      r = write_block(0, scratch_, block_);
    } else {
      scratch_.insert(scratch_.end(), block_.begin(), block_.end());
      r = compressor_.compress(scratch_, block_);
      if (r) {
        r = block_.size() < content_len ? write_block(1, block_, {}) : write_block(0, scratch_, {});
      }
    }
    block_.clear();
    scratch_.clear();
    if (!r) return std::unexpected(std::move(r.error()));
    return kestrow_common::ByteRange{start, write_.written_bytes()};
  }

  IoResult<void> write_all(std::span<const uint8_t> bytes) { return write_.write_all(bytes); }
  uint64_t written_bytes() const { return write_.written_bytes(); }

  // Flushes the buffer and the output and gives the output back.
  IoResult<W> finish() && {
    if (auto r = write_.flush(); !r) return std::unexpected(std::move(r.error()));
    return std::move(write_).finish().into_inner();
  }

 private:
  IoResult<void> write_block(uint8_t flag, std::span<const uint8_t> a, std::span<const uint8_t> b) {
    uint8_t header[5];
    const auto len = static_cast<uint32_t>(a.size() + b.size() + 1);
    std::memcpy(header, &len, 4);
    header[4] = flag;
    if (auto r = write_.write_all(header); !r) return r;
    if (auto r = write_.write_all(a); !r) return r;
    return write_.write_all(b);
  }

  std::vector<uint8_t> block_;
  kestrow_common::CountingWriter<kestrow_common::BufWriter<W>> write_;
  ValueWriter value_writer_;
  std::vector<uint8_t> scratch_;
  BlockCompressor compressor_;
};

}  // namespace kestrow_sstable
