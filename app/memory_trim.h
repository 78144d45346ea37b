// Gives memory back to the system once a burst of large blocks has gone:
// large blocks live on mappings of their own, which go back as each block
// is freed, and the main loop trims the heap every few seconds. A daemon
// that keeps a burst's gigabyte for hours is what an out-of-memory killer
// picks.
#pragma once

#include <cstdint>

namespace tarvex {

// Allocations of kMmapThreshold bytes or more get mappings of their own,
// whatever sizes were freed before (the allocator's moving threshold would
// otherwise keep them in the heap after the first large free). Before any
// thread starts.
void FixLargeAllocations();
constexpr int kMmapThreshold = 128 * 1024;

// Main thread: trims the heap when kEveryMs have passed since the last trim.
class TMemoryTrim {
 public:
  void Tick(int64_t nowMs);
  static constexpr int64_t kEveryMs = 5000;

 private:
  int64_t lastMs_ = 0;
};

}  // namespace tarvex
