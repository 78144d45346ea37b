// Serving a queue of synchronised calls the way the main loop does, until
// a condition holds: the test thread plays the queue's owning thread.
#pragma once

#include <cstdint>
#include <functional>

#include "common/datetime.h"
#include "common/sync_queue.h"

namespace tarvex::test {

// Serves q until cond holds or timeoutMs passed; returns cond().
inline bool ServeUntil(TSyncQueue& q, const std::function<bool()>& cond, int timeoutMs = 10000) {
  const int64_t until = MonotonicMs() + timeoutMs;
  while (!cond() && MonotonicMs() < until) q.CheckSynchronize(10);
  return cond();
}

// The same for the main thread's queue.
inline bool ServeMainUntil(const std::function<bool()>& cond, int timeoutMs = 10000) {
  return ServeUntil(MainQueue(), cond, timeoutMs);
}

}  // namespace tarvex::test
