// InlineKeyHashMap: an open-addressing map from byte keys to fixed-size values in a MemoryArena of
// its own, laid out so that finding a key already there reads one cache line.
//
// A slot is 32 bytes, two to a cache line and never across one: the key's MurmurHash2, the
// address of the key's value in the arena, and 24 bytes that decide the key's equality on their
// own when the key has at most 23 bytes: its length, its bytes, zeros after them. A longer key is
// kept whole in the arena (u16 little-endian length, bytes); its slot holds the length mark 255,
// the key's first 19 bytes and the address of the kept key, which a probe reads only once the
// hash and those 19 bytes agree. So a lookup compares a 32-bit hash and three words, and a
// segment's words (almost all of them shorter than 19 letters behind their 5 bytes of field and
// type) never send it into the arena.
//
// The values lie in the arena in the order their keys came (the hot terms of a text come first
// and stay together), each of the size of the type its caller gives, so a map may hold values of
// different types as long as every caller of one key uses the same type. Growth doubles the table
// before an insertion when the entries fill half of it and moves the slots by their stored hash:
// it never reads the arena. Keys longer than 65,535 bytes are cut to that length by
// mutate_or_create. Iteration follows the table, not the keys. One thread at a time.
//
// Like ArenaHashMap, a map made for a large capacity keeps at most kMaxFirstSlots slots until its
// entries need more; capacity() follows the doubling rule of the table it was made with.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "kestrow_common/short_copy.h"
#include "kestrow_stacker/arena_hashmap.h"
#include "kestrow_stacker/hash.h"
#include "kestrow_stacker/memory_arena.h"

namespace kestrow_stacker {

class InlineKeyHashMap {
 public:
  // The longest key a slot holds whole.
  static constexpr size_t kInlineKeyLen = 23;
  // The bytes of a longer key that its slot holds.
  static constexpr size_t kLongKeyPrefixLen = 19;
  // The most slots a new map keeps before its entries need more.
  static constexpr size_t kMaxFirstSlots = 4096;

  // The 24 bytes of a slot that stand for its key: [length][up to 23 bytes][zeros], or for a key
  // of more than 23 bytes [255][its first 19 bytes][the address of the kept key].
  struct KeyImage {
    uint64_t words[3];

    // The image of a key of at most 23 bytes, or of a longer key's first bytes (address zero).
    static KeyImage of(std::span<const uint8_t> key) {
      KeyImage image{{0, 0, 0}};
      auto* out = reinterpret_cast<uint8_t*>(image.words);
      const size_t len = key.size();
      if (len <= kInlineKeyLen) {
        out[0] = static_cast<uint8_t>(len);
        kestrow_common::copy_short(out + 1, key.data(), len);
      } else {
        out[0] = kLongMark;
        kestrow_common::copy_short(out + 1, key.data(), kLongKeyPrefixLen);
      }
      return image;
    }
    bool is_long() const { return first_byte() == kLongMark; }
    uint8_t first_byte() const { return *reinterpret_cast<const uint8_t*>(words); }
  };

  struct alignas(32) Slot {
    uint32_t hash = 0;
    Addr value_addr = Addr::null_pointer();  // null: the slot is free
    KeyImage key{{0, 0, 0}};

    bool is_empty() const { return value_addr.is_null(); }
  };
  static_assert(sizeof(Slot) == 32);

  // The slots, in pages of their own from the system rather than the allocator's: the tables a
  // map grows out of, and the one it releases, give their memory back at once (an allocator may
  // keep large freed blocks, and its threshold for such blocks rises with every one freed).
  class SlotTable {
   public:
    SlotTable() = default;
    explicit SlotTable(size_t n);  // n free slots
    SlotTable(SlotTable&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    SlotTable& operator=(SlotTable&& other) noexcept {
      std::swap(slots_, other.slots_);
      std::swap(size_, other.size_);
      return *this;
    }
    SlotTable(const SlotTable&) = delete;
    SlotTable& operator=(const SlotTable&) = delete;
    ~SlotTable();

    size_t size() const { return size_; }
    Slot& operator[](size_t i) { return slots_[i]; }
    const Slot& operator[](size_t i) const { return slots_[i]; }
    const Slot* begin() const { return slots_; }
    const Slot* end() const { return slots_ + size_; }

   private:
    Slot* slots_ = nullptr;
    size_t size_ = 0;
  };

  // A map of 4 free slots.
  InlineKeyHashMap() : InlineKeyHashMap(4) {}
  // The table gets the largest power of two not above n; n = 0 is an assertion failure.
  static InlineKeyHashMap with_capacity(size_t n);

  size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  size_t capacity() const { return capacity_; }
  // The table (the larger of its capacity at 8 bytes a slot, as the arena map counts its table,
  // and the slots really kept) plus the arena's pages.
  size_t mem_usage() const {
    return std::max(capacity_ * sizeof(KeyValue), table_.size() * sizeof(Slot)) +
           arena_.mem_usage();
  }

  // Finds the key (cut to 65,535 bytes), calls updater(std::optional<V>) with its value or
  // nothing, stores the result in place or in a new entry, and returns it.
  template <typename V, typename F>
  V mutate_or_create(std::span<const uint8_t> key, F&& updater) {
    key = SharedArenaHashMap::cut_key(key);
    return mutate_or_create_hashed<V>(key, murmurhash2(key), std::forward<F>(updater));
  }

  // mutate_or_create for a key already cut, whose murmurhash2 the caller computed.
  template <typename V, typename F>
  V mutate_or_create_hashed(std::span<const uint8_t> key, uint32_t hash, F&& updater) {
    static_assert(std::is_trivially_copyable_v<V>);
    if (2 * len_ >= table_.size()) [[unlikely]]
      grow();
    const KeyImage image = KeyImage::of(key);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = table_[i];
      if (slot.is_empty()) {
        const V value = updater(std::optional<V>{});
        insert_at(slot, key, hash, image, value);
        return value;
      }
      if (matches(slot, hash, image, key)) [[likely]] {
        const V value = updater(std::optional<V>{arena_.read<V>(slot.value_addr)});
        arena_.write_at<V>(slot.value_addr, value);
        return value;
      }
    }
  }

  // Hints for a caller that knows its next keys: asks the memory for the line of the slot where
  // the probe for `hash` starts, and for the value of the key that slot holds when its hash is
  // `hash`. They change nothing and are worth it only some keys ahead of their use.
  void prefetch_bucket(uint32_t hash) const { __builtin_prefetch(&table_[hash & mask_]); }
  void prefetch_entry(uint32_t hash) const {
    const Slot& slot = table_[hash & mask_];
    if (slot.hash == hash && !slot.is_empty()) __builtin_prefetch(arena_.ptr(slot.value_addr));
  }

  // A copy of the key's value (the key as given, not cut), or nothing.
  template <typename V>
  std::optional<V> get(std::span<const uint8_t> key) const {
    static_assert(std::is_trivially_copyable_v<V>);
    if (auto addr = get_value_addr(key)) return arena_.read<V>(*addr);
    return std::nullopt;
  }
  // The address of the key's value, or nothing.
  std::optional<Addr> get_value_addr(std::span<const uint8_t> key) const;

  // Doubles the capacity (at least 8 slots); the slots kept double with it, up to it.
  void resize();

  using Entry = SharedArenaHashMap::Entry;

  // The occupied slots in table order.
  class Iter {
   public:
    explicit Iter(const InlineKeyHashMap& map) : map_(&map) {}
    std::optional<Entry> next();

   private:
    const InlineKeyHashMap* map_;
    size_t pos_ = 0;
  };
  Iter iter() const { return Iter(*this); }

  // Calls f(key bytes, value address) for every entry in table order.
  template <typename F>
  void for_each(F&& f) const {
    for (const Slot& slot : table_) {
      if (slot.is_empty()) continue;
      f(key_of(slot), slot.value_addr);
    }
  }

  MemoryArena& arena() { return arena_; }
  const MemoryArena& arena() const { return arena_; }

  // Frees the table, the short keys with it: what stays is the arena, whose values and long keys
  // stay where the map's addresses said. The map holds nothing after it (and must not be asked).
  void release_table() {
    table_ = SlotTable();
    len_ = 0;
  }

 private:
  static constexpr uint8_t kLongMark = 0xFF;

  explicit InlineKeyHashMap(size_t table_size);

  // Equal hash and image: the same key, unless the key is long, whose whole bytes are compared.
  bool matches(const Slot& slot, uint32_t hash, const KeyImage& image,
               std::span<const uint8_t> key) const {
    if (slot.hash != hash || slot.key.words[0] != image.words[0] ||
        slot.key.words[1] != image.words[1])
      return false;
    if (!image.is_long()) return slot.key.words[2] == image.words[2];
    return long_key_matches(slot, key);
  }
  bool long_key_matches(const Slot& slot, std::span<const uint8_t> key) const;

  template <typename V>
  void insert_at(Slot& slot, std::span<const uint8_t> key, uint32_t hash, KeyImage image,
                 const V& value) {
    if (image.is_long()) image = keep_long_key(image, key);
    const Addr addr = arena_.allocate_space(static_cast<uint32_t>(sizeof(V)));
    arena_.write_at<V>(addr, value);
    slot.hash = hash;
    slot.value_addr = addr;
    slot.key = image;
    ++len_;
  }
  // Keeps a key of more than 23 bytes in the arena; its image with the kept key's address.
  KeyImage keep_long_key(KeyImage image, std::span<const uint8_t> key);

  std::span<const uint8_t> key_of(const Slot& slot) const;

  void grow();
  void rehash(size_t slots);

  SlotTable table_;  // the slots kept
  size_t mask_;
  size_t capacity_;  // the table size as the doubling rule gives it
  size_t len_ = 0;
  MemoryArena arena_;
};

}  // namespace kestrow_stacker
