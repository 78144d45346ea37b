// The gate through which a connection's threads call its owner.
//
// Every call into owner code enters the gate first and leaves it afterwards;
// Close() shuts the gate and waits until no call runs on another thread, so
// once it returns no owner code runs any more for this connection. Close()
// called from inside such a call (on the same thread) does not wait for that
// call itself. The gate's lock is never held while owner code runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tarvex {

class TCallbackGate {
 public:
  TCallbackGate() = default;
  TCallbackGate(const TCallbackGate&) = delete;
  TCallbackGate& operator=(const TCallbackGate&) = delete;

  // Enters; false (and nothing to leave) once the gate is closed. Any thread.
  bool Enter();
  // Leaves after a successful Enter. Same thread as the Enter.
  void Leave();
  // Closes and waits for the calls of other threads to leave. Any thread.
  void Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // Enter/Leave as a scope.
  class TPass {
   public:
    explicit TPass(TCallbackGate& g) : gate_(g), entered_(g.Enter()) {}
    ~TPass() {
      if (entered_) gate_.Leave();
    }
    TPass(const TPass&) = delete;
    TPass& operator=(const TPass&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    TCallbackGate& gate_;
    const bool entered_;
  };

 private:
  int DepthOnThisThread() const;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> closed_{false};
  int inside_ = 0;  // calls between Enter and Leave, on all threads
};

}  // namespace tarvex
