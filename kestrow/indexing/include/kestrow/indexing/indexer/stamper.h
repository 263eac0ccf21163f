// Stamper: hands out the writer's operation stamps from one atomic counter shared by every copy
// (the index writer and its segment updater). `stamp` gives the current value and moves on by one;
// `revert` sets the counter back (delete_all_documents) and gives the value set.
#pragma once

#include <atomic>
#include <memory>

#include "kestrow/indexing/indexer/operation.h"

namespace kestrow::indexing::indexer {

class Stamper {
 public:
  explicit Stamper(Opstamp first) : counter_(std::make_shared<std::atomic<uint64_t>>(first)) {}

  Opstamp stamp() const { return counter_->fetch_add(1, std::memory_order_seq_cst); }
  Opstamp revert(Opstamp to) const {
    counter_->store(to, std::memory_order_seq_cst);
    return to;
  }

 private:
  std::shared_ptr<std::atomic<uint64_t>> counter_;
};

}  // namespace kestrow::indexing::indexer
