// The main thread's queue of synchronised calls, and the timers whose
// events arrive through it.
//
// Any thread may Post() a call; the owning thread (the main thread for
// MainQueue()) runs posted calls and due timer events inside
// CheckSynchronize(). Timer handlers therefore never run concurrently with
// each other or with posted calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvex {

class TSyncQueue {
 public:
  TSyncQueue() = default;
  TSyncQueue(const TSyncQueue&) = delete;
  TSyncQueue& operator=(const TSyncQueue&) = delete;

  // Queues a call for the owning thread. Any thread.
  void Post(std::function<void()> call);

  // Ends the wait of CheckSynchronize early without queuing a call, so the
  // owning thread turns to other work that has arrived (a console line).
  // A wake that comes while nobody waits ends the next wait at once.
  // Cheap when a wake is pending already. Any thread.
  void Wake();

  // Owning thread: runs every waiting call and due timer; when none was
  // waiting, waits up to timeoutMs for one to arrive (or a timer to fall
  // due, or a Wake) and runs it. Returns true when anything ran. An
  // exception thrown by a call passes on to the caller; the remaining calls
  // stay queued.
  bool CheckSynchronize(int timeoutMs);

 private:
  friend class TTimer;
  struct TTimerState;
  class TRearm;
  void Schedule(const std::shared_ptr<TTimerState>& t);
  bool RunDue(std::unique_lock<std::mutex>& lk);

  // Lock order: mutex_ is innermost; no call or handler runs under it.
  std::mutex mutex_;
  std::condition_variable cv_;
  // Set by Wake, taken by the wait it ends; written outside mutex_ so that a
  // pending wake costs its caller no lock, read under it by the waiter.
  std::atomic<bool> woken_{false};
  std::vector<std::function<void()>> pending_;
  std::multimap<int64_t, std::weak_ptr<TTimerState>> deadlines_;
};

// The process's main-thread queue.
TSyncQueue& MainQueue();

// A periodic timer. Create, change and destroy it on the owning thread of its
// queue; its handler runs there too, Interval ms after it was enabled and
// then every Interval ms while it stays enabled; a handler that took longer
// than Interval is next due Interval ms after it ended, never at once. A
// handler may disable, re-enable or change the timer; arming an armed timer
// changes nothing.
class TTimer {
 public:
  explicit TTimer(TSyncQueue& queue = MainQueue());
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  void SetOnTimer(std::function<void()> handler);
  void SetInterval(int ms);
  // An interval given in seconds (a configuration value): computed in 64
  // bits, so no value can overflow, and clamped to what SetInterval holds.
  void SetIntervalSeconds(int64_t seconds);
  int Interval() const;
  void SetEnabled(bool on);
  bool Enabled() const;

 private:
  TSyncQueue& queue_;
  std::shared_ptr<TSyncQueue::TTimerState> state_;
};

}  // namespace tarvex
