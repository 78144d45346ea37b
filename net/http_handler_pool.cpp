#include "net/http_handler_pool.h"

#include <algorithm>
#include <chrono>

#include "common/datetime.h"
#include "common/worker_thread.h"
#include "net/tls_thread_state.h"

namespace tarvex {

struct THttpHandlerPool::TState {
  TState(int32_t max, int idleMs) : Max(std::max<int32_t>(max, 1)), IdleMs(idleMs) {}
  const int32_t Max;
  const int IdleMs;
  mutable std::mutex Mutex;  // guards everything below
  std::condition_variable Work;
  std::deque<TTask> Tasks;
  std::vector<std::weak_ptr<TWorkerThread>> Threads;  // started, maybe ended (a thread holds itself while it runs)
  int32_t Running = 0;  // threads not yet ended
  int32_t Busy = 0;
  bool Stopped = false;
};

namespace {

using TState = THttpHandlerPool::TState;

class THandlerThread : public TWorkerThread {
 public:
  explicit THandlerThread(std::shared_ptr<TState> state)
      : TWorkerThread("http handler", TPriority::Normal), state_(std::move(state)) {}

 protected:
  void Execute() override {
    const TTlsThreadState tlsState;
    TState& s = *state_;
    std::unique_lock<std::mutex> lock(s.Mutex);
    for (;;) {
      const bool work = s.Work.wait_for(lock, std::chrono::milliseconds(s.IdleMs),
                                        [&] { return !s.Tasks.empty() || s.Stopped; });
      if (s.Tasks.empty()) {
        if (work && !s.Stopped) continue;
        break;  // idle too long, or stopped with nothing left
      }
      THttpHandlerPool::TTask task = std::move(s.Tasks.front());
      s.Tasks.pop_front();
      ++s.Busy;
      const bool more = !s.Tasks.empty();
      lock.unlock();
      // The next task wakes the next thread from here, not from the
      // server's thread, which woke only the first of them.
      if (more) s.Work.notify_one();
      try {
        task();
      } catch (...) {
        // A task reports its own failures; the thread serves on.
      }
      task = nullptr;
      lock.lock();
      --s.Busy;
    }
    --s.Running;
    lock.unlock();
    s.Work.notify_all();
  }

 private:
  const std::shared_ptr<TState> state_;
};

}  // namespace

THttpHandlerPool::THttpHandlerPool(int32_t max, int idleMs) : state_(std::make_shared<TState>(max, idleMs)) {}

THttpHandlerPool::~THttpHandlerPool() {
  {
    std::lock_guard<std::mutex> g(state_->Mutex);
    state_->Stopped = true;
  }
  state_->Work.notify_all();
}

bool THttpHandlerPool::Submit(TTask task) {
  std::shared_ptr<TWorkerThread> start;
  bool first = false;
  {
    std::lock_guard<std::mutex> g(state_->Mutex);
    TState& s = *state_;
    if (s.Stopped) return false;
    first = s.Tasks.empty();
    s.Tasks.push_back(std::move(task));
    // Threads that are not busy will take the tasks; more start only while
    // tasks outnumber them.
    if (static_cast<size_t>(s.Running - s.Busy) < s.Tasks.size() && s.Running < s.Max) {
      std::erase_if(s.Threads, [](const auto& t) { return t.expired(); });
      start = TWorkerThread::Make<THandlerThread>(state_);
      s.Threads.push_back(start);
      ++s.Running;
    }
  }
  if (start && !start->Start()) {
    std::lock_guard<std::mutex> g(state_->Mutex);
    --state_->Running;
  }
  // Tasks already waiting have a thread on its way to them, or every
  // thread busy: the thread that takes one wakes the next.
  if (first) state_->Work.notify_one();
  return true;
}

int32_t THttpHandlerPool::Busy() const {
  std::lock_guard<std::mutex> g(state_->Mutex);
  return state_->Busy;
}

int32_t THttpHandlerPool::Threads() const {
  std::lock_guard<std::mutex> g(state_->Mutex);
  return state_->Running;
}

bool THttpHandlerPool::Stop(int64_t untilMs) {
  std::vector<std::shared_ptr<TWorkerThread>> threads;
  {
    std::lock_guard<std::mutex> g(state_->Mutex);
    state_->Stopped = true;
    for (const auto& w : state_->Threads)
      if (auto t = w.lock()) threads.push_back(std::move(t));
  }
  state_->Work.notify_all();
  bool all = true;
  for (const auto& t : threads) {
    if (!t->Started()) continue;
    const int64_t left = untilMs - MonotonicMs();
    all = t->WaitFor(static_cast<int>(std::max<int64_t>(0, left))) && all;
  }
  return all;
}

}  // namespace tarvex
