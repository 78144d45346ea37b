// The handlers of one HTTP receiver: a pool of threads, shared by its
// server and the servers that replace it, that run the requests the
// server's thread has read whole. Threads are started as requests come, at
// most `max` at once, kept for the next request, and end after idleMs
// without one; a request beyond them waits in the pool's queue (whose
// length the server bounds by its connections and request bytes).
//
// Threads: Submit, Busy and Stop on any thread; the tasks run on the pool's
// threads, never under the pool's lock.
// Lock order: the pool's lock is taken alone, for a moment.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvex {

class TWorkerThread;

class THttpHandlerPool {
 public:
  using TTask = std::function<void()>;

  THttpHandlerPool(int32_t max, int idleMs);
  // Stops the threads without waiting for them.
  ~THttpHandlerPool();
  THttpHandlerPool(const THttpHandlerPool&) = delete;
  THttpHandlerPool& operator=(const THttpHandlerPool&) = delete;

  // Runs task on a free thread, a new one while fewer than max run, or once
  // one comes free. False when the pool was stopped (task not run).
  bool Submit(TTask task);
  // Threads running a task now.
  int32_t Busy() const;
  // Threads of the pool, busy or idle.
  int32_t Threads() const;
  // Lets the tasks queued run, then ends the threads and waits for them
  // until untilMs (MonotonicMs() based); true when all have ended.
  bool Stop(int64_t untilMs);

  struct TState;

 private:
  std::shared_ptr<TState> state_;
};

}  // namespace tarvex
