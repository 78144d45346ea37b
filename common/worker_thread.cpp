#include "common/worker_thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <exception>

namespace tarvex {
namespace {

constexpr size_t kStackSize = 4 * 1024 * 1024;

// Process-wide count of running bodies, so that the process end can let
// detached threads finish before static objects go away. The lock and the
// condition are never destroyed: a detached body may still signal them while
// the process exits.
std::mutex& LiveMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable& LiveCv() {
  static auto* cv = new std::condition_variable;
  return *cv;
}
int& LiveCount() {
  static int n = 0;
  return n;
}

}  // namespace

TWorkerThread::TWorkerThread(std::string name, TPriority priority)
    : name_(std::move(name)), priority_(priority) {}

TWorkerThread::~TWorkerThread() = default;

bool TWorkerThread::Start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return true;
  self_ = shared_from_this();
  {
    std::lock_guard<std::mutex> g(LiveMutex());
    ++LiveCount();
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, &TWorkerThread::Trampoline, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    {
      std::lock_guard<std::mutex> g(LiveMutex());
      --LiveCount();
    }
    LiveCv().notify_all();
    finished_.store(true, std::memory_order_release);
    self_.reset();
    return false;
  }
  return true;
}

void* TWorkerThread::Trampoline(void* arg) {
  static_cast<TWorkerThread*>(arg)->Run();
  return nullptr;
}

void TWorkerThread::Run() noexcept {
  // Keep ourselves alive for the whole body, then drop the last reference
  // (possibly freeing this object) as the very last step.
  std::shared_ptr<TWorkerThread> keep = std::move(self_);
  if (priority_ == TPriority::Lowest) {
    // Per-thread nice value: the lowest priority a normal user may choose.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
  }
  try {
    Execute();
  } catch (const std::exception& e) {
    OnUnhandled(e.what());
  } catch (...) {
    OnUnhandled("unknown error");
  }
  {
    std::lock_guard<std::mutex> g(doneMutex_);
    finished_.store(true, std::memory_order_release);
  }
  doneCv_.notify_all();
  keep.reset();
  {
    // Notify under the lock: once a waiter sees the count drop, this thread
    // touches the condition variable no more (it may be destroyed at exit).
    std::lock_guard<std::mutex> g(LiveMutex());
    --LiveCount();
    LiveCv().notify_all();
  }
}

bool TWorkerThread::WaitFor(int timeoutMs) {
  std::unique_lock<std::mutex> lk(doneMutex_);
  return doneCv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return Finished(); });
}

bool TWorkerThread::WaitForAll(int timeoutMs) {
  std::unique_lock<std::mutex> lk(LiveMutex());
  return LiveCv().wait_for(lk, std::chrono::milliseconds(timeoutMs), [] { return LiveCount() == 0; });
}

int TWorkerThread::RunningCount() {
  std::lock_guard<std::mutex> g(LiveMutex());
  return LiveCount();
}

}  // namespace tarvex
