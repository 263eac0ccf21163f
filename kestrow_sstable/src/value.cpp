// The value sections of the table kinds.
#include <algorithm>
#include <string>

#include "kestrow_common/assert.h"
#include "kestrow_sstable/error.h"
#include "kestrow_sstable/value/index.h"
#include "kestrow_sstable/value/range.h"
#include "kestrow_sstable/vint.h"

namespace kestrow_sstable::value {

namespace {

// A number is due: no byte left means the count promised more than the section holds.
bool read_number(std::span<const uint8_t>& data, uint64_t& out) {
  // Reading moves data forward past the number, so successive calls walk through the section.
  if (data.empty()) return false;
  out = vint::deserialize_read(data);
  return true;
}

}  // namespace

// Adjoining ranges share a boundary, so n ranges need n + 1 numbers: [0, 10) and [10, 25) are kept
// as 0, 10, 25. A gap or overlap cannot be expressed and is caught by the assertion.
void RangeValueWriter::write(const kestrow_common::ByteRange& range) {
  if (boundaries_.empty()) {
    boundaries_.push_back(range.start);
  } else {
    const uint64_t last = boundaries_.back();
    KESTROW_ASSERT(last == range.start,
                   "assertion `left == right` failed\n  left: " + std::to_string(last) +
                       "\n right: " + std::to_string(range.start));
  }
  boundaries_.push_back(range.end);
}

// Writes the boundary count, the first boundary and then the differences: 0, 10, 25 becomes 3, 0,
// 10, 15.
void RangeValueWriter::serialize_block(std::vector<uint8_t>& out) const {
  vint::serialize_into_vec(boundaries_.size(), out);
  uint64_t previous = 0;
  for (size_t i = 0; i < boundaries_.size(); ++i) {
    vint::serialize_into_vec(i == 0 ? boundaries_[0] : boundaries_[i] - previous, out);
    previous = boundaries_[i];
  }
}

// Returns the number of bytes used by the section, which tells the caller where the data after it
// begins.
kestrow_common::IoResult<size_t> RangeValueReader::load(std::span<const uint8_t> data) {
  const size_t len = data.size();
  ranges_.clear();
  uint64_t count = 0;
  if (!read_number(data, count)) return std::unexpected(block_content_error());
  if (count > 0) {
    // Every number takes at least one byte: a count above the bytes left is damage.
    if (count > data.size()) return std::unexpected(block_content_error(IoErrorKind::InvalidData));
    ranges_.reserve(static_cast<size_t>(count - 1));
    // Needs no check for missing bytes, as count is at least 1 and no greater than the bytes left.
    uint64_t previous = vint::deserialize_read(data);
    for (uint64_t i = 1; i < count; ++i) {
      uint64_t delta = 0;
      if (!read_number(data, delta)) {
        return std::unexpected(block_content_error(IoErrorKind::InvalidData));
      }
      ranges_.push_back({previous, previous + delta});
      previous += delta;
    }
  }
  return len - data.size();
}

// The section is a count, the start of the first block, then a length and an ordinal difference
// per block. The numbers 2, 0, 5, 0, 5, 1 give [0, 5) at ordinal 0 and [5, 10) at ordinal 1.
kestrow_common::IoResult<size_t> IndexValueReader::load(std::span<const uint8_t> data) {
  const size_t len = data.size();
  addrs_.clear();
  uint64_t count = 0;
  uint64_t start = 0;
  if (!read_number(data, count) || !read_number(data, start)) {
    return std::unexpected(block_content_error());
  }
  // An entry takes at least two bytes, so this also bounds the reservation below.
  if (count > data.size() / 2) {
    return std::unexpected(block_content_error(IoErrorKind::InvalidData));
  }
  addrs_.reserve(static_cast<size_t>(count));
  uint64_t ordinal = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t block_len = 0;
    uint64_t ordinal_delta = 0;
    if (!read_number(data, block_len) || !read_number(data, ordinal_delta)) {
      return std::unexpected(block_content_error(IoErrorKind::InvalidData));
    }
    ordinal += ordinal_delta;
    addrs_.push_back({{start, start + block_len}, ordinal});
    start += block_len;
  }
  return len - data.size();
}

}  // namespace kestrow_sstable::value
