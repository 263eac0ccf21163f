// SharedArenaHashMap and ArenaHashMap: open-addressing maps from byte keys to fixed-size values.
//
// Keys and values live in a MemoryArena (the caller's for SharedArenaHashMap, the map's own for
// ArenaHashMap): at the entry address the key length (u16 little-endian), the key bytes, then the
// value. Buckets hold the entry address and the key's MurmurHash2, so probing compares hashes
// before keys and a resize never hashes again. The table doubles before an insertion when it is
// half full. Keys longer than 65,535 bytes are cut to that length by mutate_or_create. Iteration
// follows the table, not the keys. One thread at a time.
//
// A map made for a large capacity (a segment writer's term map is made with half a million
// buckets) holds that capacity as its size, capacity() and mem_usage(), and doubles it by the same
// rule; but the buckets it really keeps start at most kMaxFirstBuckets and double, under the same
// half-full rule, only as the entries need them, never past the capacity. A writer that meets a
// few thousand terms thus probes a table that stays in the processor's caches, while its budget
// counts exactly what it always counted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrow_stacker/hash.h"
#include "kestrow_stacker/memory_arena.h"

namespace kestrow_stacker {

inline constexpr size_t MAX_KEY_LEN = 65535;

// The doubling rule of the term maps' tables: the capacity after a resize, and the slots kept for
// a capacity once there are `slots`.
inline size_t doubled_capacity(size_t capacity) { return std::max<size_t>(capacity * 2, 8); }
inline size_t doubled_slots(size_t slots, size_t capacity) {
  return std::min(std::max<size_t>(slots * 2, 8), capacity);
}

// One bucket: the entry address (null when empty) and the key's hash.
struct KeyValue {
  Addr key_value_addr = Addr::null_pointer();
  uint32_t hash = 0;

  bool is_not_empty_ref() const { return !key_value_addr.is_null(); }
};
static_assert(sizeof(KeyValue) == 8);

class SharedArenaHashMap {
 public:
  // A map of 4 empty buckets.
  SharedArenaHashMap() : SharedArenaHashMap(4) {}
  // A map of `table_size` buckets (a power of two above 0).
  explicit SharedArenaHashMap(size_t table_size);

  // The most buckets a new map keeps before its entries need more.
  static constexpr size_t kMaxFirstBuckets = 4096;

  size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  size_t capacity() const { return capacity_; }
  // Capacity × 8 bytes.
  size_t mem_usage() const { return capacity_ * sizeof(KeyValue); }

  // The key as mutate_or_create stores it: cut to its first 65,535 bytes.
  static std::span<const uint8_t> cut_key(std::span<const uint8_t> key) {
    return key.size() > MAX_KEY_LEN ? key.first(MAX_KEY_LEN) : key;
  }

  // Finds the key (cut to 65,535 bytes), calls updater(std::optional<V>) with its value or nothing,
  // stores the result in place or in a new entry, and returns it.
  template <typename V, typename F>
  V mutate_or_create(std::span<const uint8_t> key, MemoryArena& arena, F&& updater) {
    key = cut_key(key);
    return mutate_or_create_hashed<V>(key, murmurhash2(key), arena, std::forward<F>(updater));
  }

  // mutate_or_create for a key already cut, whose murmurhash2 the caller computed.
  template <typename V, typename F>
  V mutate_or_create_hashed(std::span<const uint8_t> key, uint32_t hash, MemoryArena& arena,
                            F&& updater) {
    static_assert(std::is_trivially_copyable_v<V>);
    if (2 * len_ >= table_.size()) [[unlikely]]
      grow();
    size_t bucket = (size_t{hash} + 1) & mask_;
    for (;;) {
      KeyValue& kv = table_[bucket];
      if (!kv.is_not_empty_ref()) {
        const V value = updater(std::optional<V>{});
        const auto key_len = static_cast<uint32_t>(key.size());
        const Addr addr = arena.allocate_space(2 + key_len + static_cast<uint32_t>(sizeof(V)));
        uint8_t* p = arena.ptr_mut(addr);
        p[0] = static_cast<uint8_t>(key_len);
        p[1] = static_cast<uint8_t>(key_len >> 8);
        if (key_len != 0) std::memcpy(p + 2, key.data(), key_len);
        std::memcpy(p + 2 + key_len, &value, sizeof(V));
        kv = KeyValue{addr, hash};
        ++len_;
        return value;
      }
      if (kv.hash == hash) {
        if (auto value_addr = value_addr_if_key_matches(kv.key_value_addr, key, arena)) {
          const V old = arena.read<V>(*value_addr);
          const V value = updater(std::optional<V>{old});
          arena.write_at<V>(*value_addr, value);
          return value;
        }
      }
      bucket = (bucket + 1) & mask_;
    }
  }

  // Hints for a caller that knows its next keys: asks the memory for the bucket where the probe
  // for `hash` starts, and for the entry that bucket holds when its hash is `hash`. They change
  // nothing, read only the table, and are worth it only some keys ahead of their use.
  void prefetch_bucket(uint32_t hash) const {
    __builtin_prefetch(&table_[(size_t{hash} + 1) & mask_]);
  }
  void prefetch_entry(uint32_t hash, const MemoryArena& arena) const {
    const KeyValue& kv = table_[(size_t{hash} + 1) & mask_];
    if (kv.hash == hash && kv.is_not_empty_ref()) __builtin_prefetch(arena.ptr(kv.key_value_addr));
  }

  // A copy of the key's value (the key as given, not cut), or nothing.
  template <typename V>
  std::optional<V> get(std::span<const uint8_t> key, const MemoryArena& arena) const {
    static_assert(std::is_trivially_copyable_v<V>);
    if (auto addr = get_value_addr(key, arena)) return arena.read<V>(*addr);
    return std::nullopt;
  }

  // The address of the key's value, or nothing.
  std::optional<Addr> get_value_addr(std::span<const uint8_t> key, const MemoryArena& arena) const;

  // Doubles the capacity (at least 8 buckets); the buckets kept double with it up to it,
  // re-inserting every entry by its stored hash.
  void resize();

  struct Entry {
    std::span<const uint8_t> key;
    Addr value_addr;
  };

  // The occupied buckets in table order.
  class Iter {
   public:
    Iter(const SharedArenaHashMap& map, const MemoryArena& arena) : map_(&map), arena_(&arena) {}
    std::optional<Entry> next();

   private:
    const SharedArenaHashMap* map_;
    const MemoryArena* arena_;
    size_t pos_ = 0;
  };
  Iter iter(const MemoryArena& arena) const { return Iter(*this, arena); }

  // Calls f(key bytes, value address) for every entry in table order.
  template <typename F>
  void for_each(const MemoryArena& arena, F&& f) const {
    for (const KeyValue& kv : table_) {
      if (!kv.is_not_empty_ref()) continue;
      const auto [key, value_addr] = entry_at(kv.key_value_addr, arena);
      f(key, value_addr);
    }
  }

 private:
  // Before an insertion into a half-full table: the capacity doubles when the entries fill half of
  // it, and the buckets kept double (up to the capacity).
  void grow();
  void rehash(size_t buckets);

  static Entry entry_at(Addr addr, const MemoryArena& arena) {
    const uint8_t* p = arena.ptr(addr);
    const uint32_t key_len = uint32_t{p[0]} | uint32_t{p[1]} << 8;
    return Entry{std::span<const uint8_t>(p + 2, key_len), addr.offset(2 + key_len)};
  }

  static std::optional<Addr> value_addr_if_key_matches(Addr addr, std::span<const uint8_t> key,
                                                       const MemoryArena& arena) {
    const Entry e = entry_at(addr, arena);
    if (fast_short_slice_compare(e.key, key)) return e.value_addr;
    return std::nullopt;
  }

  std::vector<KeyValue> table_;  // the buckets kept
  size_t mask_;
  size_t capacity_;  // the table size as the map's rules give it
  size_t len_ = 0;
};

// A SharedArenaHashMap with an arena of its own.
class ArenaHashMap {
 public:
  ArenaHashMap() = default;
  // The table gets the largest power of two not above n; n = 0 is an assertion failure.
  static ArenaHashMap with_capacity(size_t n);

  size_t len() const { return map_.len(); }
  bool is_empty() const { return map_.is_empty(); }
  size_t capacity() const { return map_.capacity(); }
  // Table plus arena pages.
  size_t mem_usage() const { return map_.mem_usage() + arena_.mem_usage(); }

  template <typename V, typename F>
  V mutate_or_create(std::span<const uint8_t> key, F&& updater) {
    return map_.mutate_or_create<V>(key, arena_, std::forward<F>(updater));
  }
  template <typename V, typename F>
  V mutate_or_create_hashed(std::span<const uint8_t> key, uint32_t hash, F&& updater) {
    return map_.mutate_or_create_hashed<V>(key, hash, arena_, std::forward<F>(updater));
  }
  void prefetch_bucket(uint32_t hash) const { map_.prefetch_bucket(hash); }
  void prefetch_entry(uint32_t hash) const { map_.prefetch_entry(hash, arena_); }
  template <typename V>
  std::optional<V> get(std::span<const uint8_t> key) const {
    return map_.get<V>(key, arena_);
  }
  std::optional<Addr> get_value_addr(std::span<const uint8_t> key) const {
    return map_.get_value_addr(key, arena_);
  }
  void resize() { map_.resize(); }
  SharedArenaHashMap::Iter iter() const { return map_.iter(arena_); }
  template <typename F>
  void for_each(F&& f) const {
    map_.for_each(arena_, std::forward<F>(f));
  }

  MemoryArena& arena() { return arena_; }
  const MemoryArena& arena() const { return arena_; }
  SharedArenaHashMap& shared() { return map_; }
  const SharedArenaHashMap& shared() const { return map_; }

 private:
  explicit ArenaHashMap(size_t table_size) : map_(table_size) {}

  SharedArenaHashMap map_;
  MemoryArena arena_;
};

}  // namespace kestrow_stacker
