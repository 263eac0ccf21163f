/*
 * Shares an alive flag and the operation receiver between a status and its bombs; a bomb destroyed
 * while still armed clears both, after which no receiver is handed out.
 */
#include "kestrow/indexing/indexer/index_writer_status.h"

namespace kestrow::indexing::indexer {

IndexWriterStatus::IndexWriterStatus(AddOperationReceiver receiver)
    : inner_(std::make_shared<Inner>()) {
  inner_->receiver.emplace(std::move(receiver));
}

bool IndexWriterStatus::is_alive() const {
  return inner_->is_alive.load(std::memory_order_acquire);
}

std::optional<AddOperationReceiver> IndexWriterStatus::operation_receiver() const {
  std::shared_lock lock(inner_->lock);
  return inner_->receiver;
}

IndexWriterBomb IndexWriterStatus::create_bomb() const { return IndexWriterBomb(inner_); }

IndexWriterBomb::~IndexWriterBomb() {
  if (!inner_) return;
  inner_->is_alive.store(false, std::memory_order_seq_cst);
  // Declared outside the locked scope so that the receiver is destroyed after the lock is
  // released.
  std::optional<AddOperationReceiver> dropped;
  {
    std::unique_lock lock(inner_->lock);
    dropped.swap(inner_->receiver);
  }
}

}  // namespace kestrow::indexing::indexer
