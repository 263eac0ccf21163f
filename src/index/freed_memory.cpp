#include "index/freed_memory.h"

#include <malloc.h>

#include <atomic>

namespace marrowby_lib::index {

namespace {

std::atomic<bool> g_changed{true};
// The freed memory held right after it was last given back (pages given back still count as
// freed memory to the allocator).
std::atomic<size_t> g_left{0};

}  // namespace

void memory_part_changed() { g_changed.store(true, std::memory_order_relaxed); }

void give_back_freed_memory() {
  const size_t held = ::mallinfo2().fordblks;
  // Freed memory taken up again and freed anew is counted from the lowest it went.
  size_t left = g_left.load(std::memory_order_relaxed);
  if (held < left) {
    left = held;
    g_left.store(left, std::memory_order_relaxed);
  }
  if (held <= kHeldFreeBytes) return;
  if (!g_changed.exchange(false, std::memory_order_relaxed) && held < left + kHeldFreeBytes) return;
  ::malloc_trim(0);
  g_left.store(::mallinfo2().fordblks, std::memory_order_relaxed);
}

size_t allocated_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace marrowby_lib::index
