#include "kestrow_stacker/memory_arena.h"

#include <new>

#include "kestrow_common/assert.h"

namespace kestrow_stacker {

namespace {

uint8_t* zeroed_page() {
  // calloc lets the system hand out pages that are zero already, without touching them.
  auto* p = static_cast<uint8_t*>(std::calloc(PAGE_SIZE, 1));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

MemoryArena::MemoryArena() {
  pages_.reserve(16);
  pages_.push_back(Page{nullptr, kUnbackedLen});
}

Addr MemoryArena::add_page(uint32_t n) {
  if (Page& last = pages_.back(); last.data == nullptr) {
    KESTROW_ASSERT(n <= PAGE_SIZE, "assertion failed: len <= PAGE_SIZE");
    last.data.reset(zeroed_page());
    last.len = n;
    return Addr::new_addr(static_cast<uint32_t>(pages_.size() - 1), 0);
  }
  const auto page_id = static_cast<uint32_t>(pages_.size());
  KESTROW_ASSERT(page_id < MAX_NUM_PAGES, "assertion failed: page_id < 4096");
  KESTROW_ASSERT(n <= PAGE_SIZE, "assertion failed: len <= PAGE_SIZE");
  pages_.push_back(Page{std::unique_ptr<uint8_t[], FreeDeleter>(zeroed_page()), n});
  return Addr::new_addr(page_id, 0);
}

}  // namespace kestrow_stacker
