#pragma once
// Memory a search freed, given back to the system. Reading a large session into the index's memory
// part, or letting such a part go, frees far more than the allocator gives back by itself: the
// freed pages would stay with the process for its life. After a search that changed the memory
// part (memory_part_changed), and after any other at most once a second, the allocator is asked
// how much freed memory it holds; above kHeldFreeBytes, when the memory part changed or the
// freed memory grew by kHeldFreeBytes since it was last given back, it is given back at once.
// Asking walks the allocator's free lists; giving back walks the heap and every free page (those
// given back already too), so it is done only then, never again and again for the same memory.
#include <cstddef>

namespace marrowby_lib::index {

inline constexpr size_t kHeldFreeBytes = 32u << 20;

void give_back_freed_memory();

// Told when large blocks were made or let go (the index's memory part changed), so that the next
// give_back_freed_memory gives back what they left.
void memory_part_changed();

// The bytes the allocator has handed out and not had back: what a part made in between costs.
size_t allocated_bytes();

}  // namespace marrowby_lib::index
