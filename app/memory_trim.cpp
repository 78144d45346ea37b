/*
 * Fixes glibc's mmap threshold and trims its heap at most every kEveryMs. Elsewhere both calls are
 * left out.
 */
#include "app/memory_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvex {

void FixLargeAllocations() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
#endif
}

void TMemoryTrim::Tick(int64_t nowMs) {
  if (nowMs - lastMs_ < kEveryMs) return;
  lastMs_ = nowMs;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tarvex
