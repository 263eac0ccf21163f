// Values of a VoidSSTable: none. The writer writes and the reader reads an empty value section.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "kestrow_common/io_error.h"

namespace kestrow_sstable::value {

struct NoValue {
  friend bool operator==(NoValue, NoValue) = default;
};

class VoidValueWriter {
 public:
  void write(NoValue) {}
  void serialize_block(std::vector<uint8_t>&) const {}
  void clear() {}
};

class VoidValueReader {
 public:
  kestrow_common::IoResult<size_t> load(std::span<const uint8_t>) { return 0; }
  bool has_value(size_t) const { return true; }
  const NoValue& value(size_t) const { return value_; }

 private:
  NoValue value_;
};

}  // namespace kestrow_sstable::value
