/*
 * Blocks the three stop signals and takes them synchronously on one watcher thread. The watcher
 * waits in sigtimedwait slices of kPollMs so that it notices Terminate. The first signal goes to
 * the callback, and any later one ends the process through EndNow.
 */
#include "app/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/worker_thread.h"

namespace tarvex {
namespace {

constexpr int kPollMs = 200;

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Restores the default action and unblocks only this signal in this thread, so raise delivers it.
// The _exit with 128 plus the signal number runs only if the process outlives the raise.
[[noreturn]] void EndNow(int signo) {
  ::signal(signo, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signo);
  _exit(128 + signo);
}

class TSignalWatcher : public TWorkerThread {
 public:
  explicit TSignalWatcher(std::function<void(int)> onFirst)
      : TWorkerThread("signal watcher", TPriority::Normal), onSignal_(std::move(onFirst)) {}

 protected:
  void Execute() override {
    const sigset_t set = StopSet();
    bool taken = false;
    while (!Terminated()) {
      const timespec wait{0, kPollMs * 1000000L};
      const int signo = ::sigtimedwait(&set, nullptr, &wait);
      if (signo < 0) continue;  // time-out or EINTR: look at the flag again
      // Any second signal ends the process, even one different from the first.
      if (taken) EndNow(signo);
      taken = true;
      onSignal_(signo);
    }
  }

 private:
  const std::function<void(int)> onSignal_;
};

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::shared_ptr<TWorkerThread> WatchStopSignals(std::function<void(int)> onFirst) {
  auto t = TWorkerThread::Make<TSignalWatcher>(std::move(onFirst));
  t->Start();
  return t;
}

const char* StopSignalName(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace tarvex
