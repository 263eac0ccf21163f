/*
 * Opens the layered skip index and finds the checkpoint that covers a document. The header gives
 * the end of each layer, sparsest layer first. A lookup descends: the checkpoint found in one
 * layer gives the byte offset of a block in the next, and those of the last layer address the
 * store's data blocks. LayerCursor instead walks that last layer in order, one decoded block at a
 * time.
 */
#include "kestrow/formats/store/index/skip_index.h"

#include <fmt/format.h>

#include "kestrow_common/vint.h"

namespace kestrow::formats::store::index {

using kestrow_common::IoError;
using kestrow_common::IoErrorKind;
using kestrow_common::IoResult;
using kestrow_common::OwnedBytes;

std::optional<Checkpoint> LayerCursor::next() {
  // A loop, because a block may decode to zero checkpoints.
  while (position_ == block_.len()) {
    if (remaining_.is_empty()) return std::nullopt;
    std::span<const uint8_t> data = remaining_.as_slice();
    if (!block_.deserialize(data)) {
      remaining_ = OwnedBytes();
      return std::nullopt;
    }
    // deserialize shrank `data` to the unread rest, so the difference is the size of the block.
    remaining_.advance(remaining_.len() - data.size());
    position_ = 0;
  }
  return block_.checkpoints()[position_++];
}

IoResult<SkipIndex> SkipIndex::open(OwnedBytes data) {
  auto corrupt = [](std::string what) {
    return std::unexpected(IoError::make(IoErrorKind::InvalidData,
                                         fmt::format("corrupt doc store skip index: {}", what)));
  };
  std::span<const uint8_t> table = data.as_slice();
  auto count = kestrow_common::VInt::deserialize(table);
  if (!count) return std::unexpected(count.error());
  // Every end offset takes at least one byte.
  if (count->value > table.size()) return corrupt("layer count beyond the data");
  std::vector<uint64_t> ends;
  ends.reserve(count->value);
  for (uint64_t i = 0; i < count->value; ++i) {
    auto end = kestrow_common::VInt::deserialize(table);
    if (!end) return std::unexpected(end.error());
    ends.push_back(end->value);
  }
  // `table` now begins after the header; the end offsets count from there.
  OwnedBytes body = data.slice(data.len() - table.size(), data.len());
  std::vector<OwnedBytes> layers;
  layers.reserve(ends.size());
  uint64_t start = 0;
  for (uint64_t end : ends) {
    // Ends 20 and 150 give layers [0..20) and [20..150); a falling end would make a negative
    // range.
    if (end < start || end > body.len()) {
      return corrupt(fmt::format("layer [{}..{}) outside its {} bytes", start, end, body.len()));
    }
    layers.push_back(body.slice(start, end));
    start = end;
  }
  return SkipIndex(std::move(layers));
}

// Corrupt data and a doc past the last checkpoint both give nullopt.
std::optional<Checkpoint> SkipIndex::seek(uint32_t doc) const {
  if (layers_.empty()) return std::nullopt;
  uint64_t start = 0;
  std::optional<Checkpoint> found;
  for (const OwnedBytes& layer : layers_) {
    if (start > layer.len()) return std::nullopt;
    std::span<const uint8_t> data = layer.as_slice().subspan(static_cast<size_t>(start));
    found.reset();
    while (!found && !data.empty()) {
      auto in_block = CheckpointBlock::find_first_ending_after(data, doc);
      if (!in_block) return std::nullopt;
      found = *in_block;
    }
    if (!found) return std::nullopt;
    // Unused after the last layer, where it is an offset into the store data.
    start = found->byte_range.start;
  }
  return found;
}

LayerCursor SkipIndex::checkpoints() const {
  if (layers_.empty()) return LayerCursor();
  return LayerCursor(layers_.back());
}

}  // namespace kestrow::formats::store::index
