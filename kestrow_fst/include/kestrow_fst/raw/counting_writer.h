// CountingWriter: the builder's view of its sink. Passes bytes on and counts them from 0; the count
// is the start address of the next node. Type-erased (one function pointer) so the builder itself
// is not a template.
#pragma once

#include <cstdint>
#include <span>

#include "kestrow_common/io_error.h"

namespace kestrow_fst::raw::counting_writer {

class CountingWriter {
 public:
  using WriteFn = kestrow_common::IoResult<void> (*)(void* ctx, std::span<const uint8_t> bytes);

  CountingWriter(void* ctx, WriteFn write) : ctx_(ctx), write_(write) {}

  kestrow_common::IoResult<void> write_all(std::span<const uint8_t> bytes) {
    auto r = write_(ctx_, bytes);
    if (r) count_ += bytes.size();
    return r;
  }
  uint64_t count() const { return count_; }

 private:
  void* ctx_;
  WriteFn write_;
  uint64_t count_ = 0;
};

}  // namespace kestrow_fst::raw::counting_writer
