#pragma once
// Memory a search freed, given back to the system. Reading a large session into the index's memory
// part, or letting such a part go, frees far more than the allocator gives back by itself: the
// freed pages would stay with the process for its life. After each search, when more than
// kHeldFreeBytes of freed memory is held, it is given back at once. Asking costs next to nothing;
// giving back walks the heap, so it is done only then.
#include <cstddef>

namespace marrowby_lib::index {

inline constexpr size_t kHeldFreeBytes = 32u << 20;

void give_back_freed_memory();

}  // namespace marrowby_lib::index
