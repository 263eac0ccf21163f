/*
 * Supplies an arena with zeroed pages mapped from the system and released through PageDeleter.
 * Page 0 is listed from construction but gets its memory at the first add_page call, so an unused
 * arena maps nothing.
 */
#include "kestrow_stacker/memory_arena.h"

#include "kestrow_common/assert.h"
#include "system_pages.h"

namespace kestrow_stacker {

namespace {

uint8_t* zeroed_page() { return static_cast<uint8_t*>(detail::map_zeroed_pages(PAGE_SIZE)); }

}  // namespace

void MemoryArena::PageDeleter::operator()(uint8_t* p) const { detail::unmap_pages(p, PAGE_SIZE); }

MemoryArena::MemoryArena() {
  pages_.reserve(16);
  pages_.push_back(Page{nullptr, kUnbackedLen});
}

Addr MemoryArena::add_page(uint32_t n) {
  if (Page& last = pages_.back(); last.data == nullptr) {
    KESTROW_ASSERT(n <= PAGE_SIZE, "assertion failed: len <= PAGE_SIZE");
    // Mapped before len is set: if mapping throws, the page stays unbacked.
    last.data.reset(zeroed_page());
    last.len = n;
    return Addr::new_addr(static_cast<uint32_t>(pages_.size() - 1), 0);
  }
  const auto page_id = static_cast<uint32_t>(pages_.size());
  // Valid ids run from 0 to 4095; checking before the push keeps pages_ unchanged on failure.
  KESTROW_ASSERT(page_id < MAX_NUM_PAGES, "assertion failed: page_id < 4096");
  KESTROW_ASSERT(n <= PAGE_SIZE, "assertion failed: len <= PAGE_SIZE");
  pages_.push_back(Page{std::unique_ptr<uint8_t[], PageDeleter>(zeroed_page()), n});
  return Addr::new_addr(page_id, 0);
}

}  // namespace kestrow_stacker
