#include "net/http_daemon.h"

#include <chrono>
#include <thread>

#include "common/datetime.h"
#include "net/http_thread.h"
#include "net/http_tls_context.h"
#include "net/tls_thread_state.h"

namespace tarvex {
namespace {

constexpr int kPassMs = 1000;  // the loop's only clock

}  // namespace

std::shared_ptr<TTCPHttpDaemon> TTCPHttpDaemon::Create(const THttpServerConfig& config, const THttpLimits& limits) {
  return Make<TTCPHttpDaemon>(config, limits);
}

TTCPHttpDaemon::TTCPHttpDaemon(const THttpServerConfig& config, const THttpLimits& limits)
    : TWorkerThread("http daemon", TPriority::Normal),
      FSock(std::make_shared<THttpListenSocket>()),
      FConfig(config),
      limits_(limits) {}

TTCPHttpDaemon::~TTCPHttpDaemon() {
  // Only a daemon that never ran still holds anything here.
  FreeAllThreads();
}

void TTCPHttpDaemon::TakeOverFrom(const std::shared_ptr<TTCPHttpDaemon>& previous) {
  if (!previous) return;
  FSock = previous->FSock;
  previous->handedOver_.store(true);
  previous->Terminate();
  previous_ = previous;
}

int32_t TTCPHttpDaemon::ActiveThreads() { return static_cast<int32_t>(FThreadList.Count()); }

int32_t TTCPHttpDaemon::LocalPort() const { return Finished() || handedOver_.load() ? 0 : FSock->Port(); }

void TTCPHttpDaemon::WakeUp() noexcept {
  if (!handedOver_.load()) FSock->Shutdown();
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
  if (!FSock->Listening() && (!WaitForPrevious() || (!FSock->Listening() && !BindAndListen()))) return;
  if (FConfig.Https) tls_ = std::make_shared<const TTlsServerContext>(FConfig);
  while (!Terminated()) {
    DoLogNotify("HTTP check threads", lvDebug);
    RemoveFinishedThreads();
    if (!WaitForFreeHandler()) continue;
    if (!FSock->WaitReadable(kPassMs) || Terminated()) continue;
    AcceptOne();
  }
}

// A daemon replaced before it listened may still bind: this one binds only
// once that one has ended.
bool TTCPHttpDaemon::WaitForPrevious() {
  while (previous_ && !previous_->WaitFor(kPassMs))
    if (Terminated()) return false;
  previous_.reset();
  return !Terminated();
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
  TFd fd = FSock->Accept();
  if (!fd.Valid()) return;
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

// Until every handler has finished by itself; each request is bounded in
// time, so this ends.
void TTCPHttpDaemon::WaitForAllThreads() {
  while (ActiveThreads() > 0) {
    RemoveFinishedThreads();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
