// The main thread's queue of synchronised calls, and the timers whose
// events arrive through it.
//
// Any thread may Post() a call; the owning thread (the main thread for
// MainQueue()) runs posted calls and due timer events inside
// CheckSynchronize(). Timer handlers therefore never run concurrently with
// each other or with posted calls.
#pragma once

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

  // Owning thread: runs every waiting call and due timer; when none was
  // waiting, waits up to timeoutMs for one to arrive (or a timer to fall
  // due) and runs it. Returns true when anything ran. An exception thrown
  // by a call passes on to the caller; the remaining calls stay queued.
  bool CheckSynchronize(int timeoutMs);

 private:
  friend class TTimer;
  struct TTimerState;
  void Schedule(const std::shared_ptr<TTimerState>& t);
  bool RunDue(std::unique_lock<std::mutex>& lk);

  // Lock order: mutex_ is innermost; no call or handler runs under it.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> pending_;
  std::multimap<int64_t, std::weak_ptr<TTimerState>> deadlines_;
};

// The process's main-thread queue.
TSyncQueue& MainQueue();

// A periodic timer. Create, change and destroy it on the owning thread of its
// queue; its handler runs there too, Interval ms after it was enabled and
// then every Interval ms while it stays enabled. A handler may disable,
// re-enable or change the timer; arming an armed timer changes nothing.
class TTimer {
 public:
  explicit TTimer(TSyncQueue& queue = MainQueue());
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  void SetOnTimer(std::function<void()> handler);
  void SetInterval(int ms);
  int Interval() const;
  void SetEnabled(bool on);
  bool Enabled() const;

 private:
  TSyncQueue& queue_;
  std::shared_ptr<TSyncQueue::TTimerState> state_;
};

}  // namespace tarvex
