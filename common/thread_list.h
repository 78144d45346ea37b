// A list guarded by its own lock, for records that travel between threads.
// A released list is empty and refuses further entries, so a thread that
// still runs during the shutdown can never touch freed memory through it.
// A bounded list counts every entry it drops; the main loop takes the count
// and reports it, so no drop goes unseen.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace tarvex {

template <class T>
class TThreadList {
 public:
  // Holds the list's lock for as long as it lives; gives direct access.
  class TLocked {
   public:
    explicit TLocked(TThreadList& l) : lock_(l.mutex_), list_(l) {}
    std::deque<T>& Items() { return list_.items_; }
    bool IsOpen() const { return list_.open_; }

   private:
    std::unique_lock<std::mutex> lock_;
    TThreadList& list_;
  };

  TThreadList() = default;
  TThreadList(const TThreadList&) = delete;
  TThreadList& operator=(const TThreadList&) = delete;

  TLocked LockList() { return TLocked(*this); }

  // Appends; returns false (and drops the item) when the list is released.
  bool Add(T item) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!open_) return false;
      items_.push_back(std::move(item));
    }
    added_.notify_all();
    return true;
  }

  // Drops the oldest entries while more than `bound` wait, then appends:
  // at most bound + 1 entries wait afterwards. Returns the number dropped,
  // which is also counted (CountDropped).
  std::size_t AddBounded(T item, std::size_t bound) {
    std::size_t dropped = 0;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!open_) return 0;
      while (items_.size() > bound) {
        items_.pop_front();
        ++dropped;
      }
      items_.push_back(std::move(item));
    }
    CountDropped(dropped);
    added_.notify_all();
    return dropped;
  }

  // Counts entries that the list's owner dropped or refused. Any thread,
  // with or without the list's lock.
  void CountDropped(std::size_t n) {
    if (n) dropped_.fetch_add(n, std::memory_order_relaxed);
  }
  // The drops counted since the last call. Any thread.
  std::uint64_t TakeDropped() { return dropped_.exchange(0, std::memory_order_relaxed); }

  // Waits until an entry waits (one appended with Add or AddBounded wakes
  // the wait at once) or stop() holds. stop() is tested under the list's
  // lock: whoever makes it true and then calls WakeWaiters() is never missed.
  // Takes only this list's lock, for an idle consumer. Any thread.
  template <class TStop>
  void WaitNotEmptyOr(TStop stop) {
    std::unique_lock<std::mutex> lk(mutex_);
    ++waiters_;
    added_.wait(lk, [&] { return !items_.empty() || stop(); });
    --waiters_;
  }

  // How many threads wait in WaitNotEmptyOr now; shows an idle consumer.
  std::size_t Waiters() {
    std::lock_guard<std::mutex> g(mutex_);
    return waiters_;
  }

  // Makes every waiter of WaitNotEmptyOr test its stop condition again.
  // Takes only this list's lock. Any thread.
  void WakeWaiters() {
    {
      std::lock_guard<std::mutex> g(mutex_);
    }
    added_.notify_all();
  }

  // Puts an entry back in front of the others (one that was taken and could
  // not be handled); false (and dropped) when the list is released.
  bool PushFront(T item) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (!open_) return false;
      items_.push_front(std::move(item));
    }
    added_.notify_all();
    return true;
  }

  // Removes and returns the first entry; false when there is none.
  bool PopFront(T& out) {
    std::lock_guard<std::mutex> g(mutex_);
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

  std::size_t Count() {
    std::lock_guard<std::mutex> g(mutex_);
    return items_.size();
  }

  // Empties the list; entries are destroyed outside the lock.
  void Clear() {
    std::deque<T> gone;
    {
      std::lock_guard<std::mutex> g(mutex_);
      gone.swap(items_);
    }
  }

  // Empties the list and refuses entries until it is opened again.
  void Release() {
    std::deque<T> gone;
    {
      std::lock_guard<std::mutex> g(mutex_);
      open_ = false;
      gone.swap(items_);
    }
  }

  void Open() {
    std::lock_guard<std::mutex> g(mutex_);
    open_ = true;
  }

  bool IsOpen() {
    std::lock_guard<std::mutex> g(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable added_;
  std::deque<T> items_;
  bool open_ = true;
  std::size_t waiters_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tarvex
