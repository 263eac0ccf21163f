// SkipIndex: finds the document-store block that holds a document, reading lazily.
//
// Serialized form: VInt layer count L, L VInt end offsets of the layers (coarsest first, counted
// from the first byte after the table), then the layers' bytes, coarsest first. Layer 0 (the last)
// has one checkpoint per store block; a checkpoint of layer k + 1 covers one block of 8 (or fewer)
// checkpoints of layer k and gives that block's byte range within layer k.
//
// `open` checks only the layer table (a corrupt table is an InvalidData error); a lookup decodes at
// most one checkpoint block per layer, and any decoding failure met later ends the lookup or the
// walk as if the layer ended there. An index with no layer (an empty store) finds nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrow/formats/store/index/checkpoint.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/owned_bytes.h"

namespace kestrow::formats::store::index {

// Walks the checkpoints of one layer from a byte offset on, one decoded block at a time.
class LayerCursor {
 public:
  LayerCursor() = default;
  explicit LayerCursor(kestrow_common::OwnedBytes remaining) : remaining_(std::move(remaining)) {}

  // The next checkpoint; none at the end of the layer or at the first block that does not decode.
  std::optional<Checkpoint> next();

 private:
  kestrow_common::OwnedBytes remaining_;
  CheckpointBlock block_;
  size_t position_ = 0;
};

class SkipIndex {
 public:
  SkipIndex() = default;
  static kestrow_common::IoResult<SkipIndex> open(kestrow_common::OwnedBytes data);

  // The layer-0 checkpoint of the block holding `doc`; none past the last document, for an empty
  // index and for a lookup that meets corrupt data.
  std::optional<Checkpoint> seek(uint32_t doc) const;
  // All layer-0 checkpoints in order.
  LayerCursor checkpoints() const;
  size_t num_layers() const { return layers_.size(); }

 private:
  explicit SkipIndex(std::vector<kestrow_common::OwnedBytes> layers) : layers_(std::move(layers)) {}
  std::vector<kestrow_common::OwnedBytes> layers_;  // coarsest first
};

}  // namespace kestrow::formats::store::index
