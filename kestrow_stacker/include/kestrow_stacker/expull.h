// ExpUnrolledLinkedList: an append-only byte list in a MemoryArena, made of blocks of growing size.
//
// Blocks hold 8, 16, 32, ... 32,768 bytes, then 32,768 bytes each; every block is followed by 4
// bytes for the address of the next one. The list itself is a small trivially copyable record that
// callers keep inside arena values. A short list wastes little, a long one needs few links.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "kestrow_common/vint.h"
#include "kestrow_stacker/memory_arena.h"

namespace kestrow_stacker {

inline constexpr uint16_t MAX_BLOCK_LEN_LOG2 = 15;

// Size of block number n (counting from 3).
constexpr uint32_t expull_block_size(uint16_t num_blocks) {
  return 1u << (num_blocks < MAX_BLOCK_LEN_LOG2 ? num_blocks : MAX_BLOCK_LEN_LOG2);
}

struct ExpUnrolledLinkedList {
  Addr head = Addr::null_pointer();
  Addr tail = Addr::null_pointer();
  uint16_t remaining_cap = 0;
  uint16_t num_blocks = 2;

  bool is_empty() const { return head.is_null(); }

  // Appends every byte of the list, in order, to out.
  void read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const;
};
static_assert(sizeof(ExpUnrolledLinkedList) == 12);

// Appends to one list in one arena.
class ExpUnrolledLinkedListWriter {
 public:
  ExpUnrolledLinkedListWriter(ExpUnrolledLinkedList& list, MemoryArena& arena)
      : list_(&list), arena_(&arena) {}

  void extend_from_slice(std::span<const uint8_t> bytes);

  // Appends the VInts of one to three values, in their order: the bytes write_u32_vint gives for
  // each, one after the other, stored in one go where the block has room for 16 bytes.
  template <typename... Values>
  void write_u32_vints(Values... values) {
    static_assert(sizeof...(Values) >= 1 && sizeof...(Values) <= 3);
    uint8_t buf[16] = {};
    uint32_t n = 0;
    ((n = put_u32_vint(buf, n, static_cast<uint32_t>(values))), ...);
    ExpUnrolledLinkedList& l = *list_;
    if (l.remaining_cap >= 16) [[likely]] {
      // The bytes past the VInts stay inside the block's free part and are overwritten by the next
      // values (nothing reads a block past the list's end).
      std::memcpy(arena_->ptr_mut(l.tail), buf, 16);
      l.tail = l.tail.offset(n);
      l.remaining_cap = static_cast<uint16_t>(l.remaining_cap - n);
      return;
    }
    extend_from_slice(std::span<const uint8_t>(buf, n));
  }

  // Appends v as the engine's VInt (7-bit groups, least significant first, high bit on the last
  // byte).
  void write_u32_vint(uint32_t v) { write_u32_vints(v); }

 private:
  void add_block();
  // Writes v's VInt at buf[n]; the count of bytes then.
  static uint32_t put_u32_vint(uint8_t* buf, uint32_t n, uint32_t v) {
    while (v >= 128) {
      buf[n++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    }
    buf[n++] = static_cast<uint8_t>(v | kestrow_common::vint::STOP_BIT);
    return n;
  }

  ExpUnrolledLinkedList* list_;
  MemoryArena* arena_;
};

}  // namespace kestrow_stacker
