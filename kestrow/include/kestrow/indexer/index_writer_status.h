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
#include <vector>

#include "kestrow/channel.h"
#include "kestrow/indexer/operation.h"

namespace kestrow::indexer {

// A few added documents travelling together through the channel; up to 4 without a heap
// allocation.
class AddBatch {
 public:
  static constexpr size_t kInline = 4;
  void push_back(AddOperation op) {
    if (size_ < kInline) {
      inline_[size_] = std::move(op);
    } else {
      spilled_.push_back(std::move(op));
    }
    ++size_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  AddOperation& operator[](size_t i) { return i < kInline ? inline_[i] : spilled_[i - kInline]; }
  const AddOperation& operator[](size_t i) const {
    return i < kInline ? inline_[i] : spilled_[i - kInline];
  }

 private:
  std::array<AddOperation, kInline> inline_;
  std::vector<AddOperation> spilled_;
  size_t size_ = 0;
};

using AddBatchSender = Sender<AddBatch>;
using AddBatchReceiver = Receiver<AddBatch>;

class IndexWriterBomb;

class IndexWriterStatus {
 public:
  explicit IndexWriterStatus(AddBatchReceiver receiver);

  bool is_alive() const;
  // A clone of the receiver; none once a bomb went off.
  std::optional<AddBatchReceiver> operation_receiver() const;
  IndexWriterBomb create_bomb() const;

  struct Inner {
    std::atomic<bool> is_alive{true};
    mutable std::shared_mutex lock;
    std::optional<AddBatchReceiver> receiver;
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

}  // namespace kestrow::indexer
