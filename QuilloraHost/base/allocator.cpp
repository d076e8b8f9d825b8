/*
 * Fixes glibc's mmap threshold at 8 MiB, trim at 32 MiB.
 */
#include "base/allocator.h"

#include <malloc.h>

namespace base {
void tuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
}
}  // namespace base
