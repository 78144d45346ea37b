/*
 * Hands out process-wide handler-thread numbers from one relaxed atomic counter.
 */
#include "common/datadefs_http.h"

#include <atomic>

namespace tarvex {
namespace {
std::atomic<int64_t> ThreadIdxCounter{0};
}

int64_t GetNextThreadIdx() { return ThreadIdxCounter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace tarvex
