/*
 * Appends bytes to a list of growing blocks in an arena and reads them back in order. Each block
 * is its payload followed by 4 bytes for the little-endian address of the next block. Block sizes
 * are not stored: writer and reader both derive them from the block number, so their numbering
 * must agree.
 */
#include "kestrow_stacker/expull.h"

#include <algorithm>
#include <cstring>

namespace kestrow_stacker {

void ExpUnrolledLinkedListWriter::add_block() {
  ExpUnrolledLinkedList& l = *list_;
  ++l.num_blocks;
  // A new list counts 2 blocks, so its first real block is number 3 with 8 bytes, and number 4 has
  // 16.
  const uint32_t size = expull_block_size(l.num_blocks);
  const Addr block = arena_->allocate_space(size + 4);
  if (l.head.is_null()) {
    l.head = block;
  } else {
    // tail sits just after the full block: the 4 link bytes.
    const uint32_t raw = block.value;
    uint8_t* p = arena_->ptr_mut(l.tail);
    p[0] = static_cast<uint8_t>(raw);
    p[1] = static_cast<uint8_t>(raw >> 8);
    p[2] = static_cast<uint8_t>(raw >> 16);
    p[3] = static_cast<uint8_t>(raw >> 24);
  }
  l.tail = block;
  l.remaining_cap = static_cast<uint16_t>(size);
}

void ExpUnrolledLinkedListWriter::extend_from_slice(std::span<const uint8_t> bytes) {
  ExpUnrolledLinkedList& l = *list_;
  while (!bytes.empty()) {
    if (l.remaining_cap == 0) add_block();
    const size_t n = std::min<size_t>(l.remaining_cap, bytes.size());
    std::memcpy(arena_->ptr_mut(l.tail), bytes.data(), n);
    l.tail = l.tail.offset(static_cast<uint32_t>(n));
    l.remaining_cap = static_cast<uint16_t>(l.remaining_cap - n);
    bytes = bytes.subspan(n);
  }
}

void ExpUnrolledLinkedList::read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const {
  if (head.is_null()) return;
  Addr addr = head;
  // Blocks before the last are full, so their whole payload is copied. For 9 bytes, block 3 gives
  // 8 and block 4 gives 16 - 15 = 1.
  for (uint16_t n = 3; n < num_blocks; ++n) {
    const uint32_t size = expull_block_size(n);
    const uint8_t* p = arena.ptr(addr);
    out.insert(out.end(), p, p + size);
    const uint8_t* link = p + size;
    addr = Addr{uint32_t{link[0]} | uint32_t{link[1]} << 8 | uint32_t{link[2]} << 16 |
                uint32_t{link[3]} << 24};
  }
  const uint32_t used = expull_block_size(num_blocks) - remaining_cap;
  const uint8_t* p = arena.ptr(addr);
  out.insert(out.end(), p, p + used);
}

}  // namespace kestrow_stacker
