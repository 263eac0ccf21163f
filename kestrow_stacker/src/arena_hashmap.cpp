/*
 * Looks up, grows and walks an open-addressing table whose buckets hold a hash and an arena
 * address, while key and value bytes stay in the arena. Collisions are settled by linear probing,
 * which stops at an empty bucket, so the table must keep at least one free. The capacity_ that is
 * reported runs apart from the real bucket count, which starts no larger than kMaxFirstBuckets.
 */
#include "kestrow_stacker/arena_hashmap.h"

#include <algorithm>
#include <bit>

#include "kestrow_common/assert.h"

namespace kestrow_stacker {

SharedArenaHashMap::SharedArenaHashMap(size_t table_size)
    : table_(std::min(table_size, kMaxFirstBuckets)),
      mask_(table_.size() - 1),
      capacity_(table_size) {
  KESTROW_ASSERT(std::has_single_bit(table_size), "assertion failed: table_size.is_power_of_two()");
}

std::optional<Addr> SharedArenaHashMap::get_value_addr(std::span<const uint8_t> key,
                                                       const MemoryArena& arena) const {
  const uint32_t hash = murmurhash2(key);
  size_t bucket = (size_t{hash} + 1) & mask_;
  for (;;) {
    const KeyValue& kv = table_[bucket];
    if (!kv.is_not_empty_ref()) return std::nullopt;
    // Comparing stored hashes first spares an arena read; equal hashes can still belong to
    // different keys, so the bytes decide.
    if (kv.hash == hash) {
      if (auto addr = value_addr_if_key_matches(kv.key_value_addr, key, arena)) return addr;
    }
    bucket = (bucket + 1) & mask_;
  }
}

void SharedArenaHashMap::resize() {
  capacity_ = doubled_capacity(capacity_);
  rehash(doubled_slots(table_.size(), capacity_));
}

void SharedArenaHashMap::grow() {
  // With capacity 4 and 2 entries, 2 * 2 >= 4 doubles it to 8; below half, capacity_ stays as it
  // is.
  if (2 * len_ >= capacity_) capacity_ = doubled_capacity(capacity_);
  rehash(doubled_slots(table_.size(), capacity_));
}

void SharedArenaHashMap::rehash(size_t new_size) {
  if (new_size == table_.size()) return;
  std::vector<KeyValue> old(new_size);
  old.swap(table_);
  mask_ = new_size - 1;
  for (const KeyValue& kv : old) {
    if (!kv.is_not_empty_ref()) continue;
    // The start must be computed as in get_value_addr, or moved entries would not be found: hash 7
    // with mask 7 starts at bucket 0.
    size_t bucket = (size_t{kv.hash} + 1) & mask_;
    while (table_[bucket].is_not_empty_ref()) bucket = (bucket + 1) & mask_;
    table_[bucket] = kv;
  }
}

std::optional<SharedArenaHashMap::Entry> SharedArenaHashMap::Iter::next() {
  const auto& table = map_->table_;
  while (pos_ < table.size()) {
    const KeyValue& kv = table[pos_++];
    if (kv.is_not_empty_ref()) return entry_at(kv.key_value_addr, *arena_);
  }
  return std::nullopt;
}

ArenaHashMap ArenaHashMap::with_capacity(size_t n) {
  KESTROW_ASSERT(n > 0, "assertion failed: n > 0");
  return ArenaHashMap(std::bit_floor(n));
}

}  // namespace kestrow_stacker
