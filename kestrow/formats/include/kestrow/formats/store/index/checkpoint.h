// Checkpoint: the documents and the byte range of one document-store block (or of one block of a
// coarser skip-index layer). CheckpointBlock: up to 8 consecutive checkpoints in their VInt form:
//   count n | first doc start | first byte start (both only when n > 0) | n x (doc count, byte len)
// Decoding never trusts the bytes: cut-off VInts, counts beyond 32 bits and ranges that overflow
// are InvalidData errors; empty input is an UnexpectedEof error with an empty text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrow_common/io_error.h"
#include "kestrow_common/owned_bytes.h"

namespace kestrow::formats::store::index {

// Documents [start, end).
struct DocRange {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const DocRange&, const DocRange&) = default;
};

struct Checkpoint {
  DocRange doc_range;
  kestrow_common::ByteRange byte_range;

  // Whether this checkpoint starts exactly where `prev` ends, in documents and in bytes.
  bool follows(const Checkpoint& prev) const {
    return doc_range.start == prev.doc_range.end && byte_range.start == prev.byte_range.end;
  }
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
  // "(doc=[0..5), bytes=[0..100))"
  std::string debug_string() const;
};

class CheckpointBlock {
 public:
  CheckpointBlock() { checkpoints_.reserve(16); }

  void push(const Checkpoint& c) { checkpoints_.push_back(c); }
  void clear() { checkpoints_.clear(); }
  size_t len() const { return checkpoints_.size(); }
  bool is_empty() const { return checkpoints_.empty(); }
  const std::vector<Checkpoint>& checkpoints() const { return checkpoints_; }
  // From the first doc start to the last doc end; none for an empty block.
  std::optional<DocRange> doc_interval() const;

  // Appends the block's VInt form.
  void serialize(std::vector<uint8_t>& out) const;
  // Replaces the checkpoints with the block at the front of `data` and advances past it. On error
  // the block is left empty and `data` is unspecified.
  kestrow_common::IoResult<void> deserialize(std::span<const uint8_t>& data);
  // Decodes the block at the front of `data` without keeping it and advances past it: the first
  // checkpoint whose doc end is above `doc`, none when the block has none. A block that does not
  // decode is an error even when the checkpoint was found before the fault.
  static kestrow_common::IoResult<std::optional<Checkpoint>> find_first_ending_after(
      std::span<const uint8_t>& data, uint32_t doc);

 private:
  std::vector<Checkpoint> checkpoints_;
};

}  // namespace kestrow::formats::store::index
