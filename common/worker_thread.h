// The thread class of the relay.
//
// A TWorkerThread is created suspended and always owned through a
// std::shared_ptr (use TWorkerThread::Make). Start() launches a detached OS
// thread with a 4 MiB stack that holds its own strong reference until
// Execute() has returned, so the owner may drop its reference at any time:
// the thread object lives on until its body ends and then frees itself.
// Everything else the body touches must likewise be owned by the thread
// object (copies, or shared_ptrs); a raw pointer to the owner never is.
//
// Terminate() sets a flag that Execute() polls and calls WakeUp(), with
// which a thread ends its own waits on lists at once; blocking socket calls
// are made to return by the owner (for example by aborting the socket). So
// an idle thread waits without a time-out of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace tarvex {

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
  explicit TWorkerThread(std::string name, TPriority priority = TPriority::Lowest);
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
