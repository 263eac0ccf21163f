// DeltaReader: walks the keys and values of a table's blocks, in order.
//
// Each advance gives the next key as (keep, suffix): the first keep bytes of the previous key
// followed by the suffix; the first key of every block has keep 0. Damage inside a block (a
// header or suffix past the content, keep longer than the previous key, more keys than values) is
// the InvalidData error "failed to read block content"; block read errors pass through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrow_common/owned_bytes.h"
#include "kestrow_sstable/block_reader.h"
#include "kestrow_sstable/error.h"
#include "kestrow_sstable/vint.h"

namespace kestrow_sstable {

template <typename ValueReader>
class DeltaReader {
 public:
  explicit DeltaReader(kestrow_common::OwnedBytes data) : block_reader_(std::move(data)) {}

  // true when positioned on the next key, false when the keys end.
  IoResult<bool> advance() {
    std::span<const uint8_t> block = block_reader_.block();
    if (offset_ == block.size()) {
      auto r = block_reader_.read_block();
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) return false;
      block = block_reader_.block();
      auto used = value_reader_.load(block);
      if (!used) return std::unexpected(std::move(used.error()));
      offset_ = *used;
      idx_ = 0;
      previous_len_ = 0;
    } else {
      ++idx_;
    }
    if (offset_ == block.size()) return false;
    const uint8_t header = block[offset_++];
    uint64_t keep;
    uint64_t add;
    if (header == 1) {
      std::span<const uint8_t> rest = block.subspan(offset_);
      const size_t before = rest.size();
      keep = vint::deserialize_read(rest);
      add = vint::deserialize_read(rest);
      offset_ += before - rest.size();
    } else {
      keep = header & 0x0F;
      add = header >> 4;
    }
    if (keep > previous_len_ || add > block.size() - offset_ || !value_reader_.has_value(idx_)) {
      return std::unexpected(block_content_error(IoErrorKind::InvalidData));
    }
    keep_ = static_cast<size_t>(keep);
    suffix_ = block.subspan(offset_, static_cast<size_t>(add));
    offset_ += static_cast<size_t>(add);
    previous_len_ = keep_ + suffix_.size();
    return true;
  }

  // The current key: the first common_prefix_len() bytes of the previous key, then suffix().
  size_t common_prefix_len() const { return keep_; }
  std::span<const uint8_t> suffix() const { return suffix_; }
  // Whether the current key is the first of its block (its keep says nothing of the key before).
  bool first_in_block() const { return idx_ == 0; }
  const auto& value() const { return value_reader_.value(idx_); }

 private:
  BlockReader block_reader_;
  ValueReader value_reader_;
  size_t offset_ = 0;
  size_t idx_ = 0;
  size_t keep_ = 0;
  size_t previous_len_ = 0;
  std::span<const uint8_t> suffix_;
};

}  // namespace kestrow_sstable
