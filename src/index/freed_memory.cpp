#include "index/freed_memory.h"

#include <malloc.h>

namespace marrowby_lib::index {

void give_back_freed_memory() {
  if (::mallinfo2().fordblks > kHeldFreeBytes) ::malloc_trim(0);
}

}  // namespace marrowby_lib::index
