// Waiting for a condition with a generous deadline, instead of sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tarvex::test {

// Polls cond every 5 ms until it holds or timeoutMs passed; returns cond().
inline bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace tarvex::test
