// LruCache<K, V>: a map of at most `capacity` entries that forgets the least recently used one.
//
// `get` marks the entry most recently used; `put` inserts or replaces an entry (the replaced value
// and the position are both renewed) and evicts the least recently used entry when the map is
// full. Not synchronised: callers guard it.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace kestrow {

template <typename K, typename V, typename Hash = std::hash<K>>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) { map_.reserve(capacity); }

  // The entry's value, now the most recently used; nullptr when absent.
  const V* get(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  void put(const K& key, V value) {
    if (capacity_ == 0) return;
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (map_.size() == capacity_) {
      map_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(value));
    map_.emplace(key, order_.begin());
  }

  bool contains(const K& key) const { return map_.find(key) != map_.end(); }
  size_t len() const { return map_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  using Entries = std::list<std::pair<K, V>>;
  size_t capacity_;
  Entries order_;  // most recently used first
  std::unordered_map<K, typename Entries::iterator, Hash> map_;
};

}  // namespace kestrow
