// SkipIndexBuilder: builds the skip index in one pass while the store's blocks are written.
//
// Checkpoints arrive in document order and each must follow the previous one (a broken invariant
// of the writer otherwise). Each layer serializes its checkpoints 8 at a time; every serialized
// block becomes one checkpoint of the layer above, created when the layer below first fills a
// block. `serialize` flushes the partial blocks bottom-up and writes the layers coarsest first.
#pragma once

#include <optional>
#include <vector>

#include "kestrow/formats/store/index/checkpoint.h"
#include "kestrow_common/io_error.h"
#include "kestrow_common/writer.h"

namespace kestrow::formats::store::index {

class LayerBuilder {
 public:
  size_t byte_len() const { return buffer_.size(); }
  const std::vector<uint8_t>& buffer() const { return buffer_; }

  // Appends a checkpoint; when the block reaches 8, serializes it and returns its parent.
  std::optional<Checkpoint> insert(const Checkpoint& c);
  // Appends a checkpoint without flushing (the carried parent of `serialize`).
  void push(const Checkpoint& c);
  // Serializes a non-empty block and returns the checkpoint covering it; none when empty.
  std::optional<Checkpoint> flush_block();

 private:
  std::vector<uint8_t> buffer_;
  CheckpointBlock block_;
};

class SkipIndexBuilder {
 public:
  static constexpr size_t kCheckpointsPerBlock = 8;

  void insert(Checkpoint c);
  // The serialized skip index; consumes the builder.
  std::vector<uint8_t> serialize() &&;
  kestrow_common::IoResult<void> serialize_into(kestrow_common::Write& out) && {
    std::vector<uint8_t> bytes = std::move(*this).serialize();
    return out.write_all(bytes);
  }

 private:
  std::vector<LayerBuilder> layers_;  // layer 0 first
};

}  // namespace kestrow::formats::store::index
