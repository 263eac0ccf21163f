/*
 * Encodes and decodes one block of the doc store's skip index, a run of checkpoints that pair a
 * doc range with a byte range. A block stores the first two starts once and after that just
 * lengths, so its checkpoints must be contiguous; decoding rebuilds each start from the previous
 * end. One parser, decode_block, serves both the full load and the lookup, and moves the caller's
 * span past the block so that blocks can be read back to back. The VInt readers under it return a
 * cheap Fault, which becomes an IoError on failure.
 */
#include "kestrow/formats/store/index/checkpoint.h"

#include <fmt/format.h>

#include <limits>
#include <span>

#include "kestrow_common/vint.h"

namespace kestrow::formats::store::index {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::IoResult;
using kestrow_common::VInt;

namespace {

IoError corrupt(const char* what) {
  return IoError::make(IoErrorKind::InvalidData,
                       fmt::format("corrupt doc store skip index: {}", what));
}

// Why a block did not decode; the error value is made only then, off the lookup's hot path.
enum class Fault : uint8_t { None, CutVInt, LongVInt, Beyond32Bits, Overflow, Empty };

// The second argument is used for Beyond32Bits alone, which read_u64 cannot return; that is why
// its callers pass an empty text.
IoError fault_error(Fault f, const char* what_beyond_32_bits) {
  switch (f) {
    case Fault::Empty:
      return IoError::make(IoErrorKind::UnexpectedEof, "");
    case Fault::CutVInt:
      return IoError::make(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt");
    case Fault::LongVInt:
      return corrupt("VInt longer than 64 bits");
    case Fault::Beyond32Bits:
      return corrupt(what_beyond_32_bits);
    case Fault::Overflow:
    case Fault::None:
      break;
  }
  return corrupt("checkpoint range overflows");
}

// One VInt of at most 10 bytes whose value fits 64 bits.
inline Fault read_u64(std::span<const uint8_t>& data, uint64_t& out) {
  // Doc counts take one byte and byte lengths two: decode those without the loop.
  if (data.size() >= 2) [[likely]] {
    const uint8_t b0 = data[0];
    if (b0 & kestrow_common::vint::STOP_BIT) {
      out = b0 & 0x7F;
      data = data.subspan(1);
      return Fault::None;
    }
    const uint8_t b1 = data[1];
    if (b1 & kestrow_common::vint::STOP_BIT) {
      // The stop bit of b0 is known to be clear here, so b0 needs no mask. Low groups come first:
      // bytes 0x2C 0x82 give 44 + (2 << 7) = 300.
      out = static_cast<uint64_t>(b0) | static_cast<uint64_t>(b1 & 0x7F) << 7;
      data = data.subspan(2);
      return Fault::None;
    }
  }
  // Reached by values of three bytes or more and by input of fewer than two bytes, which the fast
  // path must not index.
  const size_t limit = data.size() < 10 ? data.size() : 10;
  uint64_t result = 0;
  for (size_t i = 0; i < limit; ++i) {
    const uint8_t b = data[i];
    result |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b & kestrow_common::vint::STOP_BIT) {
      // The tenth byte starts at bit 63, so only a payload of 0 or 1 fits; a larger one would lose
      // its high bits in the shift.
      if (i == 9 && (b & 0x7F) > 1) return Fault::LongVInt;
      out = result;
      data = data.subspan(i + 1);
      return Fault::None;
    }
  }
  // No stop bit was found: ten bytes without one are too long whatever follows, fewer mean the
  // input was cut. On either fault the span has not moved.
  return data.size() >= 10 ? Fault::LongVInt : Fault::CutVInt;
}

inline Fault read_u32(std::span<const uint8_t>& data, uint32_t& out) {
  uint64_t v = 0;
  if (Fault f = read_u64(data, v); f != Fault::None) return f;
  if (v > std::numeric_limits<uint32_t>::max()) return Fault::Beyond32Bits;
  out = static_cast<uint32_t>(v);
  return Fault::None;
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

// Docs [0..10), [10..25) with bytes [0..100), [100..180) are written as 2, 0, 0, 10, 100, 15, 80:
// the count, both starts, then a length pair per checkpoint. A gap between checkpoints would be
// lost.
void CheckpointBlock::serialize(std::vector<uint8_t>& out) const {
  VInt::serialize_into_vec(checkpoints_.size(), out);
  if (checkpoints_.empty()) return;
  VInt::serialize_into_vec(checkpoints_.front().doc_range.start, out);
  VInt::serialize_into_vec(checkpoints_.front().byte_range.start, out);
  for (const Checkpoint& c : checkpoints_) {
    VInt::serialize_into_vec(c.doc_range.end - c.doc_range.start, out);
    // decode_block reads both lengths back as 32-bit values and rejects larger ones.
    VInt::serialize_into_vec(c.byte_range.end - c.byte_range.start, out);
  }
}

namespace {

// Decodes one block from the front of `data`, handing each checkpoint to `on_checkpoint`.
template <typename F>
IoResult<void> decode_block(std::span<const uint8_t>& data, F&& on_checkpoint) {
  // Tells having no input at all (UnexpectedEof) from a block that breaks off midway
  // (InvalidData).
  if (data.empty()) return std::unexpected(fault_error(Fault::Empty, ""));
  uint64_t n = 0;
  if (Fault f = read_u64(data, n); f != Fault::None) return std::unexpected(fault_error(f, ""));
  if (n == 0) return {};
  uint32_t doc_start = 0;
  uint64_t byte_start = 0;
  if (Fault f = read_u32(data, doc_start); f != Fault::None) {
    return std::unexpected(fault_error(f, "doc start beyond 32 bits"));
  }
  if (Fault f = read_u64(data, byte_start); f != Fault::None) {
    return std::unexpected(fault_error(f, ""));
  }
  // Each checkpoint takes at least two bytes, so the loop ends on the data whatever the count
  // says; nothing is reserved by the count.
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t num_docs = 0;
    uint32_t num_bytes = 0;
    if (Fault f = read_u32(data, num_docs); f != Fault::None) {
      return std::unexpected(fault_error(f, "doc count beyond 32 bits"));
    }
    if (Fault f = read_u32(data, num_bytes); f != Fault::None) {
      return std::unexpected(fault_error(f, "byte length beyond 32 bits"));
    }
    // Compared by subtraction so that the check itself cannot wrap: with doc_start 4294967290
    // there is room for 5 more docs, so a count of 10 is refused.
    if (num_docs > std::numeric_limits<uint32_t>::max() - doc_start ||
        num_bytes > std::numeric_limits<uint64_t>::max() - byte_start) {
      return std::unexpected(fault_error(Fault::Overflow, ""));
    }
    Checkpoint c{{doc_start, doc_start + num_docs}, {byte_start, byte_start + num_bytes}};
    on_checkpoint(c);
    doc_start = c.doc_range.end;
    byte_start = c.byte_range.end;
  }
  return {};
}

}  // namespace

IoResult<void> CheckpointBlock::deserialize(std::span<const uint8_t>& data) {
  checkpoints_.clear();
  auto decoded = decode_block(data, [this](const Checkpoint& c) { checkpoints_.push_back(c); });
  // Drops the checkpoints decoded before the fault, so a failed call leaves an empty block, not a
  // partial one.
  if (!decoded) checkpoints_.clear();
  return decoded;
}

// The first range ending after `doc` holds it when ranges are contiguous: for doc 10 in [0..10),
// [10..25), the end 10 is not past it, so the second wins. An empty result means the block ends
// too early and the caller should try the next one.
IoResult<std::optional<Checkpoint>> CheckpointBlock::find_first_ending_after(
    std::span<const uint8_t>& data, uint32_t doc) {
  std::optional<Checkpoint> found;
  auto decoded = decode_block(data, [&](const Checkpoint& c) {
    // Decoding goes on after a match, since `data` must end up just past the block.
    if (!found && c.doc_range.end > doc) found = c;
  });
  if (!decoded) return std::unexpected(decoded.error());
  return found;
}

}  // namespace kestrow::formats::store::index
