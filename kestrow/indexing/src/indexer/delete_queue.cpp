/*
 * Spreads delete operations to independent cursors through a linked chain of blocks. Pushed
 * operations gather in a shared pending list until a cursor at the end of the chain moves them
 * into a new block, which later cursors then follow. The queue refers to its last block only
 * weakly: cursors and preceding blocks keep blocks alive, so operations that every cursor has
 * passed can be freed.
 */
#include "kestrow/indexing/indexer/delete_queue.h"

#include <mutex>

namespace kestrow::indexing::indexer {

using delete_queue_detail::Block;
using delete_queue_detail::QueueState;

DeleteQueue::DeleteQueue() : state_(std::make_shared<QueueState>()) {}

DeleteCursor DeleteQueue::cursor() const {
  {
    std::shared_lock lock(state_->lock);
    if (auto block = state_->last_block.lock()) {
      const size_t end = block->operations.size();
      // Starting at the end skips operations already in blocks, while those still pending will be
      // seen.
      return DeleteCursor(std::move(block), end);
    }
  }
  std::unique_lock lock(state_->lock);
  // Checked again because another thread may have created a block between the two locks.
  if (auto block = state_->last_block.lock()) {
    const size_t end = block->operations.size();
    return DeleteCursor(std::move(block), end);
  }
  auto block = std::make_shared<Block>();
  block->next = state_;
  state_->last_block = block;
  return DeleteCursor(std::move(block), 0);
}

void DeleteQueue::push(DeleteOperation operation) const {
  std::unique_lock lock(state_->lock);
  state_->pending.push_back(std::move(operation));
}

bool DeleteCursor::load_block_if_required() {
  while (pos_ >= block_->operations.size()) {
    std::shared_ptr<Block> successor;
    {
      // Held while the successor is made, so two cursors on the same block cannot both take the
      // pending list. The order is block lock first, then queue lock.
      std::unique_lock next_lock(block_->next_lock);
      if (auto* closed = std::get_if<std::shared_ptr<Block>>(&block_->next)) {
        successor = *closed;
      } else {
        std::shared_ptr<QueueState> queue = std::get<std::shared_ptr<QueueState>>(block_->next);
        std::unique_lock queue_lock(queue->lock);
        if (queue->pending.empty()) return false;
        successor = std::make_shared<Block>();
        successor->operations = std::move(queue->pending);
        queue->pending.clear();
        successor->next = queue;
        queue->last_block = successor;
        block_->next = successor;
      }
    }
    block_ = std::move(successor);
    pos_ = 0;
  }
  return true;
}

const DeleteOperation* DeleteCursor::get() {
  if (!load_block_if_required()) return nullptr;
  return &block_->operations[pos_];
}

void DeleteCursor::advance() {
  if (load_block_if_required()) ++pos_;
}

// Stops at the first operation stamped target or later, leaving it unread for the next get.
void DeleteCursor::skip_to(Opstamp target) {
  while (const DeleteOperation* op = get()) {
    if (op->opstamp >= target) return;
    advance();
  }
}

}  // namespace kestrow::indexing::indexer
