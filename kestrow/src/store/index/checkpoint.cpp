/*
 * Encodes a block of checkpoints as VInts and reads it back. Only the first checkpoint's doc and
 * byte starts are written; the rest is lengths, and decoding rebuilds each range from the end of
 * the one before. Malformed input comes back as an InvalidData or end-of-file error, and the span
 * passed in moves forward as bytes are consumed.
 */
#include "kestrow/store/index/checkpoint.h"

#include <fmt/format.h>

#include <limits>

#include "kestrow_common/vint.h"

namespace kestrow::store::index {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::IoResult;
using kestrow_common::VInt;

namespace {

IoError corrupt(const char* what) {
  return IoError::make(IoErrorKind::InvalidData,
                       fmt::format("corrupt doc store skip index: {}", what));
}

// One VInt of at most 10 bytes whose value fits 64 bits.
IoResult<uint64_t> read_u64(std::span<const uint8_t>& data) {
  std::span<const uint8_t> start = data;
  auto v = VInt::deserialize(data);
  if (!v) return std::unexpected(v.error());
  size_t used = start.size() - data.size();
  // Nine bytes carry 63 bits, so a tenth may add only bit 63: its payload, without the top bit,
  // must be 0 or 1.
  if (used > 10 || (used == 10 && (start[9] & 0x7F) > 1)) {
    return std::unexpected(corrupt("VInt longer than 64 bits"));
  }
  return v->value;
}

IoResult<uint32_t> read_u32(std::span<const uint8_t>& data, const char* what) {
  auto v = read_u64(data);
  if (!v) return std::unexpected(v.error());
  if (*v > std::numeric_limits<uint32_t>::max()) return std::unexpected(corrupt(what));
  return static_cast<uint32_t>(*v);
}

}  // namespace

std::string Checkpoint::debug_string() const {
  return fmt::format("(doc=[{}..{}), bytes=[{}..{}))", doc_range.start, doc_range.end,
                     byte_range.start, byte_range.end);
}

std::optional<DocRange> CheckpointBlock::doc_interval() const {
  if (checkpoints_.empty()) return std::nullopt;
  return DocRange{checkpoints_.front().doc_range.start, checkpoints_.back().doc_range.end};
}

void CheckpointBlock::serialize(std::vector<uint8_t>& out) const {
  VInt::serialize_into_vec(checkpoints_.size(), out);
  if (checkpoints_.empty()) return;
  VInt::serialize_into_vec(checkpoints_.front().doc_range.start, out);
  VInt::serialize_into_vec(checkpoints_.front().byte_range.start, out);
  // Starts are not written, so checkpoints must be contiguous in docs and bytes. Docs [10..13) and
  // [13..15) with bytes [100..150) and [150..170) become 2, 10, 100, 3, 50, 2, 20.
  for (const Checkpoint& c : checkpoints_) {
    VInt::serialize_into_vec(c.doc_range.end - c.doc_range.start, out);
    VInt::serialize_into_vec(c.byte_range.end - c.byte_range.start, out);
  }
}

IoResult<void> CheckpointBlock::deserialize(std::span<const uint8_t>& data) {
  checkpoints_.clear();
  auto decoded = decode(data);
  // A failure midway leaves an empty block rather than the checkpoints read so far, but data stays
  // where decoding stopped.
  if (!decoded) checkpoints_.clear();
  return decoded;
}

IoResult<void> CheckpointBlock::decode(std::span<const uint8_t>& data) {
  // An empty block is still written as a count of 0, so no bytes at all is an error.
  if (data.empty()) return std::unexpected(IoError::make(IoErrorKind::UnexpectedEof, ""));
  auto n = read_u64(data);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return {};
  auto doc = read_u32(data, "doc start beyond 32 bits");
  if (!doc) return std::unexpected(doc.error());
  auto byte = read_u64(data);
  if (!byte) return std::unexpected(byte.error());
  uint32_t doc_start = *doc;
  uint64_t byte_start = *byte;
  // Each checkpoint takes at least two bytes, so the loop ends on the data whatever the count
  // says; nothing is reserved by the count.
  for (uint64_t i = 0; i < *n; ++i) {
    auto num_docs = read_u32(data, "doc count beyond 32 bits");
    if (!num_docs) return std::unexpected(num_docs.error());
    auto num_bytes = read_u32(data, "byte length beyond 32 bits");
    if (!num_bytes) return std::unexpected(num_bytes.error());
    // Compares with the room left, since the sum itself would wrap. With doc_start at 4294967290,
    // 5 docs still fit and 6 are refused.
    if (*num_docs > std::numeric_limits<uint32_t>::max() - doc_start ||
        *num_bytes > std::numeric_limits<uint64_t>::max() - byte_start) {
      return std::unexpected(corrupt("checkpoint range overflows"));
    }
    Checkpoint c{{doc_start, doc_start + *num_docs}, {byte_start, byte_start + *num_bytes}};
    checkpoints_.push_back(c);
    doc_start = c.doc_range.end;
    byte_start = c.byte_range.end;
  }
  return {};
}

}  // namespace kestrow::store::index
