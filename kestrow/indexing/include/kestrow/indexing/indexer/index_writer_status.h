// IndexWriterStatus: the state of one generation of the index writer's operation channel: alive
// until a worker of that generation fails, and the receiver new workers clone.
//
// Each worker owns an armed IndexWriterBomb. A worker that ends any way but by the end of its input
// lets the bomb go off when it is dropped: the status is no longer alive and its receiver is gone,
// so adding documents fails and no worker can join the generation any more.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "kestrow/files/channel.h"
#include "kestrow/indexing/indexer/operation.h"

namespace kestrow::indexing::indexer {

using AddOperationSender = Sender<AddOperation>;
using AddOperationReceiver = Receiver<AddOperation>;

class IndexWriterBomb;

class IndexWriterStatus {
 public:
  explicit IndexWriterStatus(AddOperationReceiver receiver);

  bool is_alive() const;
  // A clone of the receiver; none once a bomb went off.
  std::optional<AddOperationReceiver> operation_receiver() const;
  IndexWriterBomb create_bomb() const;

  struct Inner {
    std::atomic<bool> is_alive{true};
    mutable std::shared_mutex lock;
    std::optional<AddOperationReceiver> receiver;
  };

 private:
  std::shared_ptr<Inner> inner_;
};

class IndexWriterBomb {
 public:
  IndexWriterBomb(IndexWriterBomb&&) noexcept = default;
  IndexWriterBomb& operator=(IndexWriterBomb&&) = delete;
  ~IndexWriterBomb();
  // Disarms the bomb: dropping it then does nothing.
  void defuse() { inner_.reset(); }

 private:
  friend class IndexWriterStatus;
  explicit IndexWriterBomb(std::shared_ptr<IndexWriterStatus::Inner> inner)
      : inner_(std::move(inner)) {}
  std::shared_ptr<IndexWriterStatus::Inner> inner_;
};

}  // namespace kestrow::indexing::indexer
