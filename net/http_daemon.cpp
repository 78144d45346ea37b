#include "net/http_daemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/datetime.h"
#include "net/http_thread.h"
#include "net/http_tls_context.h"
#include "net/tls_thread_state.h"

namespace tarvex {
namespace {

constexpr int kPassMs = 1000;  // the loop's only clock
// Out of descriptors: how long the loop rests after refusing a connection.
constexpr int kNoDescriptorPauseMs = 1000;
// How often a replaced daemon that waits for its handlers looks whether
// the listening socket was shut down meanwhile (the receiver closed).
constexpr int kStopCheckMs = 200;

}  // namespace

std::shared_ptr<TTCPHttpDaemon> TTCPHttpDaemon::Create(const THttpServerConfig& config, const THttpLimits& limits) {
  return Make<TTCPHttpDaemon>(config, limits);
}

TTCPHttpDaemon::TTCPHttpDaemon(const THttpServerConfig& config, const THttpLimits& limits)
    : TWorkerThread("http daemon", TPriority::Normal),
      FSock(std::make_shared<THttpListenSocket>()),
      FConfig(config),
      limits_(limits),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TTCPHttpDaemon::~TTCPHttpDaemon() {
  // Only a daemon that never ran still holds anything here.
  FreeAllThreads();
}

void TTCPHttpDaemon::TakeOverFrom(const std::shared_ptr<TTCPHttpDaemon>& previous) {
  if (!previous) return;
  FSock = previous->FSock;
  takenOver_.store(true);
  previous->handedOver_.store(true);
  previous->Terminate();
}

int32_t TTCPHttpDaemon::Listen(std::string* tried) {
  return FSock->Open(static_cast<uint32_t>(FConfig.ListenAddr), FConfig.ListenPort, tried);
}

int32_t TTCPHttpDaemon::ActiveThreads() { return static_cast<int32_t>(FThreadList.Count()); }

int32_t TTCPHttpDaemon::LocalPort() const { return Finished() || handedOver_.load() ? 0 : FSock->Port(); }

void TTCPHttpDaemon::WakeUp() noexcept {
  if (!handedOver_.load()) FSock->Shutdown();
  if (wake_.Valid()) {
    const uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
  }
}

void TTCPHttpDaemon::Execute() {
  const TTlsThreadState tlsState;
  struct TEnd {
    TTCPHttpDaemon& d;
    ~TEnd() {
      // A daemon replaced lets its handlers finish their requests; one
      // that is stopped ends their connections.
      if (d.handedOver_.load())
        d.WaitForAllThreads();
      else
        d.FreeAllThreads();
      // On this thread, before its TLS state goes.
      d.tls_.reset();
    }
  } end{*this};
  // A socket taken over that no longer listens was shut down for good.
  if (!FSock->Listening() && (takenOver_.load() || !BindAndListen())) return;
  if (FConfig.Https) tls_ = std::make_shared<const TTlsServerContext>(FConfig);
  while (!Terminated()) {
    DoLogNotify("HTTP check threads", lvDebug);
    RemoveFinishedThreads();
    if (!WaitForFreeHandler()) continue;
    if (!FSock->WaitReadable(kPassMs, wake_.Get()) || Terminated()) continue;
    AcceptOne();
  }
}

bool TTCPHttpDaemon::BindAndListen() {
  const int32_t rc = FSock->Open(static_cast<uint32_t>(FConfig.ListenAddr), FConfig.ListenPort);
  if (rc != 0) {
    DoLogNotify("HTTP-Thread binding error: " + std::to_string(rc), lvError);
    threadError_.store(true);
    return false;
  }
  return true;
}

void TTCPHttpDaemon::AcceptOne() {
  // Another daemon on the same socket may have taken the connection.
  int error = 0;
  TFd fd = FSock->Accept(&error);
  if (!fd.Valid()) return AcceptFailed(error);
  outOfDescriptors_ = false;
  try {
    FLastThread = TTCPHttpThrd::Create(std::move(fd), FConfig, limits_, tls_);
    FLastThread->OnLogNotify = [this](TWorkerThread* s, PLogListEntry l) { ThrdLogNotify(s, std::move(l)); };
    FLastThread->OnSslError = [this](TWorkerThread* s) { ThrdSslError(s); };
    FLastThread->OnHttpDataRecvd = [this](TWorkerThread* s, const std::string& b) { return ThrdHttpDataRecvd(s, b); };
    if (!FLastThread->Start()) throw std::runtime_error("thread not started");
    THttpThreadListEntry entry{FLastThread, Now(), GetNextThreadIdx()};
    const int64_t idx = entry.Idx;
    FSock->Handlers.fetch_add(1);
    FThreadList.Add(std::move(entry));
    DoLogNotify("HTTP thread created idx=" + std::to_string(idx), lvInfo);
  } catch (...) {
    DoLogNotify("HTTP-Thread  general error", lvError);
    threadError_.store(true);
  }
  FLastThread.reset();
}

// Out of descriptors, the waiting connection would make every wait return
// at once: one connection is refused, the loop rests and then tries again,
// so the receiver serves again as soon as descriptors are free. Said once
// until an accept succeeds again.
void TTCPHttpDaemon::AcceptFailed(int error) {
  if (error != EMFILE && error != ENFILE) return;
  if (!outOfDescriptors_) {
    outOfDescriptors_ = true;
    DoLogNotify(std::string("HTTP-Thread accept error: ") + std::strerror(error) +
                    ", connections refused until descriptors are free",
                lvError);
  }
  FSock->RefuseOne();
  Pause(kNoDescriptorPauseMs);
}

// Waits ms, or until told to terminate.
void TTCPHttpDaemon::Pause(int ms) {
  pollfd p{wake_.Get(), POLLIN, 0};
  const int64_t until = MonotonicMs() + ms;
  for (int64_t left = ms; left > 0 && !Terminated(); left = until - MonotonicMs()) {
    if (wake_.Valid())
      ::poll(&p, 1, static_cast<int>(left));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(left));
  }
}

// At the bound, no connection is accepted until a handler has been freed,
// here or by a daemon this one replaced; the waiting ones stay in the
// listen backlog. False after a pass without.
bool TTCPHttpDaemon::WaitForFreeHandler() {
  const int64_t until = MonotonicMs() + kPassMs;
  for (;;) {
    if (FSock->Handlers.load() < limits_.MaxHandlers) return true;
    if (Terminated() || MonotonicMs() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    RemoveFinishedThreads();
  }
}

void TTCPHttpDaemon::RemoveFinishedThreads() {
  auto locked = FThreadList.LockList();
  auto& items = locked.Items();
  DoLogNotify("HTTP threads= " + std::to_string(items.size()), lvDebug);
  for (auto it = items.begin(); it != items.end();) {
    if (!it->Thread->Finished()) {
      ++it;
      continue;
    }
    DoLogNotify("HTTP thread finished idx=" + std::to_string(it->Idx), lvInfo);
    FreeThreadEntry(*it);
    it = items.erase(it);
  }
}

// Until every handler has finished by itself (each request is bounded in
// time, so this ends), woken by each one's end; once the socket has been
// shut down for good, the handlers left are ended as well.
void TTCPHttpDaemon::WaitForAllThreads() {
  for (;;) {
    RemoveFinishedThreads();
    std::shared_ptr<TTCPHttpThrd> running;
    {
      auto locked = FThreadList.LockList();
      for (const auto& e : locked.Items())
        if (!e.Thread->Finished()) {
          running = e.Thread;
          break;
        }
    }
    if (!running) return;
    if (FSock->Stopped()) return FreeAllThreads();
    running->WaitFor(kStopCheckMs);
  }
}

void TTCPHttpDaemon::FreeAllThreads() {
  auto locked = FThreadList.LockList();
  auto& items = locked.Items();
  DoLogNotify("HTTP threads= " + std::to_string(items.size()), lvInfo);
  while (!items.empty()) {
    DoLogNotify("HTTP thread finished idx=" + std::to_string(items.front().Idx), lvInfo);
    FreeThreadEntry(items.front());
    items.pop_front();
  }
}

// A handler that still runs has its connection ended and is waited for;
// then its connection is closed.
void TTCPHttpDaemon::FreeThreadEntry(THttpThreadListEntry& entry) {
  if (!entry.Thread) return;
  if (!entry.Thread->Finished()) {
    entry.Thread->Interrupt();
    while (!entry.Thread->WaitFor(kPassMs)) {
    }
  }
  entry.Thread.reset();
  FSock->Handlers.fetch_sub(1);
}

void TTCPHttpDaemon::DoLogNotify(const std::string& msg, TLogLevel level) { NotifyHttpLog(OnLogNotify, this, msg, level); }

void TTCPHttpDaemon::ThrdLogNotify(TWorkerThread*, PLogListEntry log) {
  if (log && OnLogNotify) OnLogNotify(this, std::move(log));
}

void TTCPHttpDaemon::ThrdSslError(TWorkerThread*) {
  if (OnSslError) OnSslError(this);
}

bool TTCPHttpDaemon::ThrdHttpDataRecvd(TWorkerThread*, const std::string& body) {
  return !OnHttpDataRecvd || OnHttpDataRecvd(this, body);
}

}  // namespace tarvex
