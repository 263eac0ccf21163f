/*
 * Maps byte keys to arena addresses of values, holding keys of up to 23 bytes inside the slots so
 * that comparing them needs no arena read. A longer key is copied into the map's own arena behind
 * a 2-byte length, and its slot keeps the address of that copy. Slots are probed linearly up to
 * the first empty one, so one must stay free. The slot table has its own system pages, so
 * replacing it leaves arena addresses valid.
 */
#include "kestrow_stacker/inline_key_hashmap.h"

#include <memory>

#include "kestrow_common/assert.h"
#include "system_pages.h"

namespace kestrow_stacker {

namespace {

// Where a long key's slot keeps the address of the kept key: the last 4 of its 24 image bytes.
constexpr size_t kKeptKeyAddrOffset = 20;

Addr kept_key_addr(const InlineKeyHashMap::KeyImage& image) {
  uint32_t raw;
  std::memcpy(&raw, reinterpret_cast<const uint8_t*>(image.words) + kKeptKeyAddrOffset, 4);
  return Addr{raw};
}

}  // namespace

InlineKeyHashMap::SlotTable::SlotTable(size_t n) : size_(n) {
  // An empty table maps nothing, since mmap refuses a length of 0; the destructor skips the null
  // pointer.
  if (n == 0) return;
  slots_ = static_cast<Slot*>(detail::map_zeroed_pages(n * sizeof(Slot)));
  std::uninitialized_fill_n(slots_, n, Slot{});
}

InlineKeyHashMap::SlotTable::~SlotTable() {
  if (slots_ != nullptr) detail::unmap_pages(slots_, size_ * sizeof(Slot));
}

InlineKeyHashMap::InlineKeyHashMap(size_t table_size)
    : table_(std::min(table_size, kMaxFirstSlots)),
      mask_(table_.size() - 1),
      capacity_(table_size) {
  KESTROW_ASSERT(std::has_single_bit(table_size), "assertion failed: table_size.is_power_of_two()");
}

InlineKeyHashMap InlineKeyHashMap::with_capacity(size_t n) {
  KESTROW_ASSERT(n > 0, "assertion failed: n > 0");
  return InlineKeyHashMap(std::bit_floor(n));
}

bool InlineKeyHashMap::long_key_matches(const Slot& slot, std::span<const uint8_t> key) const {
  const uint8_t* p = arena_.ptr(kept_key_addr(slot.key));
  const uint32_t len = uint32_t{p[0]} | uint32_t{p[1]} << 8;
  return fast_short_slice_compare(std::span<const uint8_t>(p + 2, len), key);
}

// The address overwrites image bytes 20 to 23, leaving the first 19 key bytes after the leading
// byte. The length has 2 bytes, so the key may not exceed 65535. A 24-byte key takes 26 bytes of
// arena.
InlineKeyHashMap::KeyImage InlineKeyHashMap::keep_long_key(KeyImage image,
                                                           std::span<const uint8_t> key) {
  const auto len = static_cast<uint32_t>(key.size());
  const Addr addr = arena_.allocate_space(2 + len);
  uint8_t* p = arena_.ptr_mut(addr);
  p[0] = static_cast<uint8_t>(len);
  p[1] = static_cast<uint8_t>(len >> 8);
  std::memcpy(p + 2, key.data(), len);
  std::memcpy(reinterpret_cast<uint8_t*>(image.words) + kKeptKeyAddrOffset, &addr.value, 4);
  return image;
}

// A short key's span points into the slot itself, so it is invalid once the table is rehashed or
// released; a long key's span points into the arena.
std::span<const uint8_t> InlineKeyHashMap::key_of(const Slot& slot) const {
  const auto* bytes = reinterpret_cast<const uint8_t*>(slot.key.words);
  if (!slot.key.is_long()) return {bytes + 1, slot.key.first_byte()};
  const uint8_t* p = arena_.ptr(kept_key_addr(slot.key));
  return {p + 2, uint32_t{p[0]} | uint32_t{p[1]} << 8};
}

std::optional<Addr> InlineKeyHashMap::get_value_addr(std::span<const uint8_t> key) const {
  if (key.size() > MAX_KEY_LEN) return std::nullopt;  // never stored: mutate_or_create cuts
  const uint32_t hash = murmurhash2(key);
  const KeyImage image = KeyImage::of(key);
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot& slot = table_[i];
    if (slot.is_empty()) return std::nullopt;
    if (matches(slot, hash, image, key)) return slot.value_addr;
  }
}

void InlineKeyHashMap::resize() {
  capacity_ = doubled_capacity(capacity_);
  rehash(doubled_slots(table_.size(), capacity_));
}

void InlineKeyHashMap::grow() {
  if (2 * len_ >= capacity_) capacity_ = doubled_capacity(capacity_);
  rehash(doubled_slots(table_.size(), capacity_));
}

void InlineKeyHashMap::rehash(size_t new_size) {
  if (new_size == table_.size()) return;
  // Mapping the new table first means that a std::bad_alloc leaves table_ and mask_ as they were.
  // After the swap, `old` owns the former slots and unmaps them on return.
  SlotTable old(new_size);
  std::swap(old, table_);
  mask_ = new_size - 1;
  for (const Slot& slot : old) {
    if (slot.is_empty()) continue;
    // The stored hash gives the new place without reading the key again, and must be masked as in
    // get_value_addr.
    size_t i = slot.hash & mask_;
    while (!table_[i].is_empty()) i = (i + 1) & mask_;
    table_[i] = slot;
  }
}

std::optional<InlineKeyHashMap::Entry> InlineKeyHashMap::Iter::next() {
  const auto& table = map_->table_;
  while (pos_ < table.size()) {
    const Slot& slot = table[pos_++];
    if (!slot.is_empty()) return Entry{map_->key_of(slot), slot.value_addr};
  }
  return std::nullopt;
}

}  // namespace kestrow_stacker
