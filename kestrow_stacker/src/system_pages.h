// Memory straight from the system rather than the allocator's: zero already, resident only where
// written, and given back at once when released (an allocator may hand out reused memory that it
// must clear first, and keep large freed blocks).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace kestrow_stacker::detail {

// `bytes` of zeros; std::bad_alloc when the system refuses.
inline void* map_zeroed_pages(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

// Gives back what map_zeroed_pages(bytes) returned.
inline void unmap_pages(void* p, size_t bytes) { ::munmap(p, bytes); }

}  // namespace kestrow_stacker::detail
