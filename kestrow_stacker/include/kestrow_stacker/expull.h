// ExpUnrolledLinkedList: an append-only byte list in a MemoryArena, made of blocks of growing size.
//
// Blocks hold 8, 16, 32, ... 32,768 bytes, then 32,768 bytes each; every block is followed by 4
// bytes for the address of the next one. The list itself is a small trivially copyable record that
// callers keep inside arena values. A short list wastes little, a long one needs few links.
#pragma once

#include <bit>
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

  // Appends v as the engine's VInt (7-bit groups, least significant first, high bit on the last
  // byte).
  void write_u32_vint(uint32_t v) {
    // The VInt's bytes gathered in one word, the first byte lowest.
    uint64_t word = 0;
    uint32_t n = 0;
    while (v >= 128) {
      word |= uint64_t{v & 0x7F} << (8 * n);
      v >>= 7;
      ++n;
    }
    word |= uint64_t{v | kestrow_common::vint::STOP_BIT} << (8 * n);
    ++n;
    ExpUnrolledLinkedList& l = *list_;
    if (n <= l.remaining_cap) [[likely]] {
      // The common case, the bytes fit in the current block: no call, no loop over a buffer.
      uint8_t* out = arena_->ptr_mut(l.tail);
      if (l.remaining_cap >= 8) {
        // One store of the whole word; the bytes past the VInt stay inside the block's free part
        // and are overwritten by the next value (nothing reads a block past the list's end).
        if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
        std::memcpy(out, &word, 8);
      } else {
        for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
      }
      l.tail = l.tail.offset(n);
      l.remaining_cap = static_cast<uint16_t>(l.remaining_cap - n);
      return;
    }
    uint8_t buf[8];
    for (uint32_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(word >> (8 * i));
    extend_from_slice(std::span<const uint8_t>(buf, n));
  }

 private:
  void add_block();

  ExpUnrolledLinkedList* list_;
  MemoryArena* arena_;
};

}  // namespace kestrow_stacker
