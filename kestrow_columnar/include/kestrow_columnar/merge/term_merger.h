// TermMerger: walks the terms of several sorted dictionaries together, in byte order, one distinct
// term at a time, with the inputs (and their term ordinals) that hold it.
//
// Items are ordered by (current term, input ordinal), so the inputs of a term come in increasing
// input order. A dictionary that fails to read in the middle of the walk is an error of advance.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kestrow_common/io_error.h"
#include "kestrow_sstable/kestrow_sstable.h"

namespace kestrow_columnar {
namespace columnar {
namespace merge {

using TermStreamer = kestrow_sstable::Streamer<kestrow_sstable::VoidSSTable>;

class TermMerger {
 public:
  // One stream per input; the stream's position in the list is its input ordinal.
  explicit TermMerger(std::vector<TermStreamer> streams);

  // Moves to the next distinct term; false once every stream is done.
  kestrow_common::IoResult<bool> advance();

  std::span<const uint8_t> key() const { return streams_[current_.front()].key(); }
  // The inputs positioned on the current term, in increasing input ordinal.
  const std::vector<uint32_t>& current_inputs() const { return current_; }
  uint64_t term_ord(uint32_t input) const { return streams_[input].term_ord(); }

 private:
  bool heap_less(uint32_t a, uint32_t b) const;

  std::vector<TermStreamer> streams_;
  std::vector<uint32_t> heap_;  // min-heap of inputs by (key, input ordinal)
  std::vector<uint32_t> current_;
};

}  // namespace merge
}  // namespace columnar
}  // namespace kestrow_columnar
