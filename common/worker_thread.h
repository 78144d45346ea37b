// The thread class of the relay, and the one thread and lifetime model that
// every thread of the process follows.
//
// Who owns each kind of thread
// - The main thread runs the application (start, main loop, shutdown) and
//   the synchronised-call queue (MainQueue()), so every timer handler,
//   serial port event and IPC poll runs there. It owns the receivers and
//   senders, their endpoints, the timers and the control server.
// - Every other thread of the relay is a TWorkerThread: write-back, send,
//   IPC, HTTP GET and POST, serial read, log housekeeping, the stop-signal
//   watcher, the connection threads of net/ and the HTTP daemon with its
//   handlers. Whoever starts one keeps it in a TWorkerSlot or a shared_ptr;
//   the running body holds its own reference until Execute() returns, so
//   the owner may let go at any time and never frees a running thread.
// - The IPC library (kestrin/) keeps its reader thread to itself and joins
//   it when its server is freed.
// - Connection threads belong to the state the connection shares with them
//   (net/connection_core.h), never to the connection object. HTTP handlers
//   are a pool per receiver (net/http_handler_pool.h), shared with the
//   listening socket and the connections by the daemon and the daemons
//   that replace it; a replaced daemon stops at once, and the daemon that
//   ends the server wakes the handlers and waits for them within its bound.
//
// What a thread may hold
// - Copies, and shared_ptrs to the state it shares with its owner (a
//   receiver's TReceiveState, a sender's queue and statistics, a
//   connection's core and opening).
// - Its endpoint only weakly: it locks it for one pass and lets it go after
//   the pass's locks. An endpoint may thus be freed on a worker thread, so
//   what must go on the main thread (timers, IPC handles, the input
//   processor) is released by the owner's Close, never by a destructor.
// - The process-wide lists and queues by reference: they are never destroyed.
// - Never a raw pointer or reference to its owner: an HTTP handler holds
//   the daemon whose request it runs through a shared_ptr.
//
// How a thread is stopped
// - Terminate() sets the flag that the body tests before each pass and
//   calls WakeUp(), which ends the body's waits on lists at once. A blocking
//   socket call is ended by the owner shutting the socket down (the HTTP
//   daemon's WakeUp shuts its listening socket and signals its wake
//   descriptor), a serial read by the device's own wake. Every other wait
//   is bounded.
// - Nobody else waits for a worker but main(), for the stop-signal watcher
//   and at the end; a thread whose endpoint is gone ends at its next pass.
//   Telling a thread that has ended to end does nothing, so nobody asks
//   first. A receiver is closed once it holds no endpoint any more.
// - A connection's destructor waits for callbacks running on other threads,
//   so it is never run under a lock those callbacks take (GlobalLock).
//
// Priorities
// - Every thread that takes a lock another thread also takes (GlobalLock, a
//   list's lock, LogQueue's lock) runs at normal priority: a low-priority
//   thread preempted while it holds such a lock on a busy host would make
//   every other thread wait for it.
// - Only the log housekeeping runs at the lowest priority: it works on its
//   own copies and files, takes no lock that another thread takes and
//   queues no line, so nothing ever waits for it.
//
// What runs under GlobalLock: common/datadefs_common.h.
//
// What happens at process end
// - The shutdown closes the receivers, lets the send threads drain their
//   queues for a moment, frees the senders and releases the lists, which then
//   refuse new entries but stay in place. From the drain's end the process
//   has one second: main() waits for the running bodies (WaitForAll) only
//   for what is left of it; when some still run (a name look-up, which
//   cannot be cancelled) it leaves with _Exit, so no static object is
//   destroyed under a live thread. The count of running bodies, the lists,
//   the console and the main queue are never destroyed.
//
// Lock order: common/datadefs_common.h, and beside each further lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace tarvex {

// Created suspended and always owned through a std::shared_ptr (Make);
// Start() runs Execute() on a detached thread with a 4 MiB stack.
class TWorkerThread : public std::enable_shared_from_this<TWorkerThread> {
 public:
  enum class TPriority { Normal, Lowest };

  virtual ~TWorkerThread();
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;

  template <class T, class... A>
  static std::shared_ptr<T> Make(A&&... args) {
    return std::shared_ptr<T>(new T(std::forward<A>(args)...));
  }

  // Launches the body; a second call does nothing. Any thread.
  // Returns false when the OS refuses the thread (the object stays unstarted).
  bool Start();
  // Asks the body to end and wakes its waits (WakeUp). Any thread.
  void Terminate() noexcept {
    terminated_.store(true, std::memory_order_release);
    WakeUp();
  }
  bool Terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }
  bool Started() const noexcept { return started_.load(std::memory_order_acquire); }
  // True once Execute() has returned (or the thread never could start).
  bool Finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  // Waits up to timeoutMs for Finished(); for tests and the process end.
  bool WaitFor(int timeoutMs);
  const std::string& Name() const { return name_; }

  // Waits up to timeoutMs until no started thread of the process still runs.
  static bool WaitForAll(int timeoutMs);
  static int RunningCount();

 protected:
  explicit TWorkerThread(std::string name, TPriority priority = TPriority::Normal);
  // The body. Exceptions that escape it are caught and passed to OnUnhandled.
  virtual void Execute() = 0;
  // Reports an error that escaped Execute(); runs on the thread itself.
  virtual void OnUnhandled(const std::string& what) noexcept {}
  // Ends the waits of the body that Terminate() would not end by itself
  // (a wait on a list, see TThreadList::WaitNotEmptyOr). Runs on the thread
  // that calls Terminate(), after the flag is set; must not block.
  virtual void WakeUp() noexcept {}

 private:
  static void* Trampoline(void* arg);
  void Run() noexcept;

  const std::string name_;
  const TPriority priority_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::mutex doneMutex_;
  std::condition_variable doneCv_;
  std::shared_ptr<TWorkerThread> self_;  // held by the running body only
};

// The newest worker of one kind that an owner started. The slot keeps the
// thread object alive, so asking whether it still runs or telling it to end
// is safe also after the thread ended by itself. Owner's thread only.
class TWorkerSlot {
 public:
  TWorkerSlot() = default;
  TWorkerSlot(const TWorkerSlot&) = delete;
  TWorkerSlot& operator=(const TWorkerSlot&) = delete;
  // A worker whose slot goes is told to end: nothing else would wake it.
  ~TWorkerSlot() { Stop(); }
  bool Running() const { return thread_ && !thread_->Finished(); }
  // Tells the current worker to end (nobody waits for it) and starts the
  // given one in its place; null only stops.
  void Replace(std::shared_ptr<TWorkerThread> thread) {
    if (thread_) thread_->Terminate();
    thread_ = std::move(thread);
    if (thread_) thread_->Start();
  }
  void Stop() { Replace(nullptr); }

 private:
  std::shared_ptr<TWorkerThread> thread_;
};

}  // namespace tarvex
