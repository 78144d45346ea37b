#include "common/sync_queue.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "common/datetime.h"

namespace tarvex {

struct TSyncQueue::TTimerState {
  std::function<void()> handler;
  int interval = 1000;
  bool enabled = false;
  int64_t deadline = 0;
};

TSyncQueue& MainQueue() {
  // Never destroyed: threads post to it until the process is gone.
  static auto* q = new TSyncQueue;
  return *q;
}

void TSyncQueue::Post(std::function<void()> call) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    pending_.push_back(std::move(call));
  }
  cv_.notify_one();
}

void TSyncQueue::Wake() {
  if (woken_.exchange(true)) return;
  {
    // Taking the lock orders the flag before a waiter's check of it, so the
    // waiter either sees it or is already waiting when notified.
    std::lock_guard<std::mutex> g(mutex_);
  }
  cv_.notify_one();
}

void TSyncQueue::Schedule(const std::shared_ptr<TTimerState>& t) {
  std::lock_guard<std::mutex> g(mutex_);
  deadlines_.emplace(t->deadline, t);
  cv_.notify_one();
}

namespace {
// The deadline of a timer whose handler runs and has not re-armed it.
constexpr int64_t kHandlerRunning = std::numeric_limits<int64_t>::min();
}  // namespace

// Puts a timer whose handler ran back in line, also when the handler
// threw: one interval after the handler began, or, when the handler
// overran that, one interval after it ended, so that a slow handler never
// runs back to back and leaves its thread time for everything else. A
// handler that disabled, re-armed or re-timed its timer has decided itself.
class TSyncQueue::TRearm {
 public:
  TRearm(TSyncQueue& q, const std::shared_ptr<TTimerState>& t) : q_(q), t_(t), startMs_(MonotonicMs()) {
    t_->deadline = kHandlerRunning;
  }
  ~TRearm() {
    if (!t_->enabled || t_->deadline != kHandlerRunning) return;
    const int64_t endMs = MonotonicMs();
    int64_t next = startMs_ + t_->interval;
    if (endMs >= next) next = endMs + t_->interval;
    t_->deadline = next;
    try {
      q_.Schedule(t_);
    } catch (...) {
      // Out of memory: the timer stays off rather than the loop going down.
      t_->enabled = false;
    }
  }
  TRearm(const TRearm&) = delete;
  TRearm& operator=(const TRearm&) = delete;

 private:
  TSyncQueue& q_;
  const std::shared_ptr<TTimerState>& t_;
  const int64_t startMs_;
};

// Runs due timers and waiting calls; lk is held on entry and on return.
// When a handler or call throws, what did not run yet stays queued: due
// timers keep their deadline and fire at the next serve, calls keep their order.
bool TSyncQueue::RunDue(std::unique_lock<std::mutex>& lk) {
  bool ran = false;
  const int64_t now = MonotonicMs();
  std::vector<std::pair<int64_t, std::shared_ptr<TTimerState>>> due;
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    auto t = deadlines_.begin()->second.lock();
    const int64_t when = deadlines_.begin()->first;
    deadlines_.erase(deadlines_.begin());
    if (t && t->enabled && t->deadline == when) due.emplace_back(when, std::move(t));
  }
  std::vector<std::function<void()>> calls;
  calls.swap(pending_);
  lk.unlock();
  size_t nextTimer = 0, nextCall = 0;
  try {
    for (; nextTimer < due.size(); ++nextTimer) {
      auto& t = due[nextTimer].second;
      if (!t->enabled) continue;  // an earlier handler switched it off
      const TRearm rearm(*this, t);
      auto handler = t->handler;  // the handler may replace or drop its timer
      ran = true;
      if (handler) handler();
    }
    for (; nextCall < calls.size(); ++nextCall) {
      ran = true;
      auto call = std::move(calls[nextCall]);
      call();
    }
  } catch (...) {
    lk.lock();
    for (size_t i = nextTimer + 1; i < due.size(); ++i) deadlines_.emplace(due[i].first, due[i].second);
    const size_t firstLeft = nextTimer < due.size() ? 0 : nextCall + 1;
    if (firstLeft < calls.size())
      pending_.insert(pending_.begin(), std::make_move_iterator(calls.begin() + static_cast<long>(firstLeft)),
                      std::make_move_iterator(calls.end()));
    throw;
  }
  lk.lock();
  return ran;
}

bool TSyncQueue::CheckSynchronize(int timeoutMs) {
  std::unique_lock<std::mutex> lk(mutex_);
  if (RunDue(lk)) return true;
  const int64_t until = MonotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    int64_t wake = until;
    if (!deadlines_.empty() && deadlines_.begin()->first < wake) wake = deadlines_.begin()->first;
    const int64_t now = MonotonicMs();
    if (pending_.empty() && wake > now && !woken_.load()) {
      cv_.wait_for(lk, std::chrono::milliseconds(wake - now));
    }
    if (RunDue(lk)) return true;
    if (woken_.exchange(false) || MonotonicMs() >= until) return false;
  }
}

TTimer::TTimer(TSyncQueue& queue) : queue_(queue), state_(std::make_shared<TSyncQueue::TTimerState>()) {}

TTimer::~TTimer() { state_->enabled = false; }

void TTimer::SetOnTimer(std::function<void()> handler) { state_->handler = std::move(handler); }

void TTimer::SetInterval(int ms) {
  state_->interval = ms > 0 ? ms : 1;
  if (state_->enabled) {
    state_->deadline = MonotonicMs() + state_->interval;
    queue_.Schedule(state_);
  }
}

void TTimer::SetIntervalSeconds(int64_t seconds) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int>::max() / 1000;
  SetInterval(seconds >= kMaxSeconds ? std::numeric_limits<int>::max()
                                     : static_cast<int>(std::max<int64_t>(seconds, 0) * 1000));
}

int TTimer::Interval() const { return state_->interval; }

void TTimer::SetEnabled(bool on) {
  if (on == state_->enabled) return;
  state_->enabled = on;
  if (on) {
    state_->deadline = MonotonicMs() + state_->interval;
    queue_.Schedule(state_);
  }
}

bool TTimer::Enabled() const { return state_->enabled; }

}  // namespace tarvex
