// IdMap: numbers the distinct 64-bit keys met while an automaton is built, in one open-addressing
// table (no allocation per key). The all-ones key is reserved.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace kestrow::search::query::fuzzy::detail {

class IdMap {
 public:
  explicit IdMap(size_t expected = 64) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    rehash(cap);
  }

  // The id of `key`, or `fresh` recorded as its id; second: whether the key was new.
  std::pair<uint32_t, bool> find_or_add(uint64_t key, uint32_t fresh) {
    if ((size_ + 1) * 2 > keys_.size()) rehash(keys_.size() * 2);
    size_t slot = index(key);
    while (keys_[slot] != EMPTY) {
      if (keys_[slot] == key) return {ids_[slot], false};
      slot = (slot + 1) & (keys_.size() - 1);
    }
    keys_[slot] = key;
    ids_[slot] = fresh;
    ++size_;
    return {fresh, true};
  }

 private:
  static constexpr uint64_t EMPTY = ~uint64_t{0};

  size_t index(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void rehash(size_t cap) {
    std::vector<uint64_t> old_keys = std::move(keys_);
    std::vector<uint32_t> old_ids = std::move(ids_);
    keys_.assign(cap, EMPTY);
    ids_.assign(cap, 0);
    shift_ = 64;
    for (size_t c = cap; c > 1; c >>= 1) --shift_;
    for (size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] == EMPTY) continue;
      size_t slot = index(old_keys[i]);
      while (keys_[slot] != EMPTY) slot = (slot + 1) & (cap - 1);
      keys_[slot] = old_keys[i];
      ids_[slot] = old_ids[i];
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> ids_;
  size_t size_ = 0;
  int shift_ = 64;
};

}  // namespace kestrow::search::query::fuzzy::detail
