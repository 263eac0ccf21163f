#include "kestrow_stacker/memory_arena.h"

#include <sys/mman.h>

#include <new>

#include "kestrow_common/assert.h"

namespace kestrow_stacker {

namespace {

uint8_t* zeroed_page() {
  // Straight from the system: zero already, and resident only where written (an allocator may
  // hand out reused memory that it must clear first, and keep what is freed).
  void* p = ::mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

}  // namespace

void MemoryArena::PageDeleter::operator()(uint8_t* p) const { ::munmap(p, PAGE_SIZE); }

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
  pages_.push_back(Page{std::unique_ptr<uint8_t[], PageDeleter>(zeroed_page()), n});
  return Addr::new_addr(page_id, 0);
}

}  // namespace kestrow_stacker
