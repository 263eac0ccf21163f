/*
 * Builds the skip index from the bottom up: a full block of one layer is serialized and becomes a
 * single checkpoint in the layer above, which may fill in turn. Serializing flushes the partial
 * blocks upwards and writes the layers in reverse, as lookups start from the sparsest.
 */
#include "kestrow/formats/store/index/skip_index_builder.h"

#include "kestrow_common/assert.h"
#include "kestrow_common/vint.h"

namespace kestrow::formats::store::index {

void LayerBuilder::push(const Checkpoint& c) {
  if (!block_.is_empty()) {
    // Blocks store lengths only, so a gap here would shift later ranges.
    KESTROW_ASSERT(c.follows(block_.checkpoints().back()),
                   "assertion failed: checkpoint.follows(prev_checkpoint)");
  }
  block_.push(c);
}

std::optional<Checkpoint> LayerBuilder::insert(const Checkpoint& c) {
  push(c);
  if (block_.len() < SkipIndexBuilder::kCheckpointsPerBlock) return std::nullopt;
  return flush_block();
}

std::optional<Checkpoint> LayerBuilder::flush_block() {
  auto docs = block_.doc_interval();
  if (!docs) return std::nullopt;
  uint64_t start = buffer_.size();
  block_.serialize(buffer_);
  block_.clear();
  // The byte range is relative to this layer's own buffer.
  return Checkpoint{*docs, {start, buffer_.size()}};
}

void SkipIndexBuilder::insert(Checkpoint c) {
  for (size_t layer = 0;; ++layer) {
    if (layer == layers_.size()) layers_.emplace_back();
    std::optional<Checkpoint> parent = layers_[layer].insert(c);
    if (!parent) return;
    c = *parent;
  }
}

std::vector<uint8_t> SkipIndexBuilder::serialize() && {
  std::optional<Checkpoint> carried;
  for (LayerBuilder& layer : layers_) {
    // The parent must join this layer before its flush. The top layer's own parent is dropped,
    // since that layer holds just one block.
    if (carried) layer.push(*carried);
    carried = layer.flush_block();
  }
  std::vector<uint8_t> out;
  kestrow_common::VInt::serialize_into_vec(layers_.size(), out);
  uint64_t end = 0;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    end += it->byte_len();
    kestrow_common::VInt::serialize_into_vec(end, out);
  }
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    out.insert(out.end(), it->buffer().begin(), it->buffer().end());
  }
  return out;
}

}  // namespace kestrow::formats::store::index
