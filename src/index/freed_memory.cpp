#include "index/freed_memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace marrowby_lib::index {

namespace {

std::atomic<bool> g_changed{true};
// The freed memory held right after it was last given back (pages given back still count as
// freed memory to the allocator).
std::atomic<size_t> g_left{0};
constexpr int64_t kLookEveryNs = 1'000'000'000;
std::atomic<int64_t> g_next_look{0};

}  // namespace

void memory_part_changed() { g_changed.store(true, std::memory_order_relaxed); }

void give_back_freed_memory() {
  // Asking walks the allocator's lists of free blocks, which a search of a fragmented heap pays
  // for: asked at once after the memory part changed, else at most once a second.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (!g_changed.load(std::memory_order_relaxed) &&
      now < g_next_look.load(std::memory_order_relaxed)) {
    return;
  }
  g_next_look.store(now + kLookEveryNs, std::memory_order_relaxed);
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
