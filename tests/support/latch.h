// Holds the threads that arrive at one point of the code under test until
// the test releases them, and tells the test when one has arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarvex::test {

class TLatch {
 public:
  // Waits here until released; at most holdMs, so that a failed test ends.
  void Arrive(int holdMs = 60000) {
    std::unique_lock<std::mutex> lk(m_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::milliseconds(holdMs), [this] { return released_; });
  }
  // Whether a thread arrived within timeoutMs.
  bool WaitArrived(int timeoutMs = 30000) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return arrived_; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool arrived_ = false, released_ = false;
};

}  // namespace tarvex::test
