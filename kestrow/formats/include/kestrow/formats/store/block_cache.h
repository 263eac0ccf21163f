// BlockCache: the decompressed blocks a StoreReader keeps, by their start offset in the store data.
//
// An LRU map of at most `num_blocks` blocks behind a mutex that is held only for the lookup and the
// insertion, and two atomic counters of hits and misses. With `num_blocks` 0 nothing is kept and
// every lookup is a miss. Shared between the threads that read one store.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "kestrow/files/lru_cache.h"
#include "kestrow_common/owned_bytes.h"

namespace kestrow::formats::store {

struct CacheStats {
  size_t num_entries = 0;
  uint64_t cache_hits = 0;
  uint64_t cache_misses = 0;
};

class BlockCache {
 public:
  explicit BlockCache(size_t num_blocks) : lru_(num_blocks) {}

  // The block starting at `offset`, now the most recently used; counts a hit or a miss.
  std::optional<kestrow_common::OwnedBytes> get(uint64_t offset) {
    if (lru_.capacity() != 0) {
      std::lock_guard lock(mutex_);
      if (const kestrow_common::OwnedBytes* block = lru_.get(offset)) {
        hits_.fetch_add(1, std::memory_order_relaxed);
        return *block;
      }
    }
    misses_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }

  // Keeps a block, evicting the least recently used one when full; a later insertion of the same
  // offset wins.
  void put(uint64_t offset, const kestrow_common::OwnedBytes& block) {
    if (lru_.capacity() == 0) return;
    std::lock_guard lock(mutex_);
    lru_.put(offset, block);
  }

  CacheStats stats() const {
    std::lock_guard lock(mutex_);
    return CacheStats{lru_.len(), hits_.load(std::memory_order_relaxed),
                      misses_.load(std::memory_order_relaxed)};
  }

 private:
  mutable std::mutex mutex_;
  LruCache<uint64_t, kestrow_common::OwnedBytes> lru_;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
};

}  // namespace kestrow::formats::store
