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

namespace tarvex::test {

// Repeats send (a datagram may be lost before the peer listens) every
// 200 ms until received() holds or timeoutMs passed.
inline bool WaitUntilSent(const std::function<void()>& send, const std::function<bool()>& received,
                          int timeoutMs = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    send();
    if (WaitUntil(received, 200)) return true;
  }
  return received();
}

}  // namespace tarvex::test
