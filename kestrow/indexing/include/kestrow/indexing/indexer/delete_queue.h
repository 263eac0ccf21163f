// DeleteQueue: the deletes of an index writer, read by any number of cursors.
//
// Pushed operations wait in the queue's list until a cursor reaches the end of the most recent
// block; that cursor then publishes the whole list as the next block. Blocks form a list that only
// grows at its end, so every cursor sees every operation published after the block it was made
// on, in push order. A cursor belongs to one thread; copies move on independently.
// Locks: a block's successor lock first, then the queue's lock, never the other way round.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "kestrow/indexing/indexer/operation.h"

namespace kestrow::indexing::indexer {

class DeleteCursor;

namespace delete_queue_detail {
struct Block;
struct QueueState {
  std::shared_mutex lock;
  std::vector<DeleteOperation> pending;  // not yet published into a block
  std::weak_ptr<Block> last_block;
};
struct Block {
  std::vector<DeleteOperation> operations;  // never changes once the block exists
  std::shared_mutex next_lock;
  // The queue while the successor does not exist yet, then the successor for good.
  std::variant<std::shared_ptr<QueueState>, std::shared_ptr<Block>> next;
};
}  // namespace delete_queue_detail

class DeleteQueue {
 public:
  DeleteQueue();

  // A cursor that sees exactly the operations published after the most recent block, including
  // those still waiting in the list.
  DeleteCursor cursor() const;
  void push(DeleteOperation operation) const;

 private:
  std::shared_ptr<delete_queue_detail::QueueState> state_;
};

class DeleteCursor {
 public:
  // The current operation, or nullptr when none is available yet.
  const DeleteOperation* get();
  // Moves past the current operation (no effect when there is none).
  void advance();
  // Moves on while the current operation's stamp is below `target`.
  void skip_to(Opstamp target);
  // True when an operation is available, publishing the queue's list when this cursor is the
  // first to reach the end of the most recent block.
  bool load_block_if_required();

 private:
  friend class DeleteQueue;
  DeleteCursor(std::shared_ptr<delete_queue_detail::Block> block, size_t pos)
      : block_(std::move(block)), pos_(pos) {}
  std::shared_ptr<delete_queue_detail::Block> block_;
  size_t pos_ = 0;
};

}  // namespace kestrow::indexing::indexer
