#include "engine/common/allocator.h"

#include <malloc.h>

#include <cstddef>

// jemalloc's control entry point, present only when the executable links it.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace qx {

bool jemalloc_in_use() { return mallctl != nullptr; }

void release_freed_memory() {
  if (jemalloc_in_use()) {
    // Every arena (4096 names them all) gives back what its decay time says.
    mallctl("arena.4096.decay", nullptr, nullptr, nullptr, 0);
    return;
  }
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void bound_allocator_retention() {
  if (jemalloc_in_use()) return;
#if defined(__GLIBC__)
  static const bool once = [] {
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    return true;
  }();
  (void)once;
#endif
}

}  // namespace qx
