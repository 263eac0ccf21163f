// Values of a RangeSSTable: contiguous byte ranges [start, end), one per key.
//
// Value section of a block: LEB128 count n (keys + 1), then the first range's start and each
// following boundary as the difference to the previous one (64-bit wrapping). Key i of the block
// has the range from boundary i to boundary i + 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrow_common/io_error.h"
#include "kestrow_common/owned_bytes.h"

namespace kestrow_sstable::value {

class RangeValueWriter {
 public:
  // A range whose start is not the previous range's end is an equality assertion failure.
  void write(const kestrow_common::ByteRange& range);
  void serialize_block(std::vector<uint8_t>& out) const;
  void clear() { boundaries_.clear(); }

 private:
  std::vector<uint64_t> boundaries_;
};

class RangeValueReader {
 public:
  // Reads the value section at the front of data; gives the bytes it used. A count larger than the
  // numbers that follow is an InvalidData error.
  kestrow_common::IoResult<size_t> load(std::span<const uint8_t> data);
  bool has_value(size_t idx) const { return idx < ranges_.size(); }
  const kestrow_common::ByteRange& value(size_t idx) const { return ranges_[idx]; }

 private:
  std::vector<kestrow_common::ByteRange> ranges_;
};

}  // namespace kestrow_sstable::value
