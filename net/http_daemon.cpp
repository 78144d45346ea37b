#include "net/http_daemon.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/datetime.h"
#include "common/ip_text.h"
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
      FSock(TBlockSocket::TKind::Tcp),
      FConfig(config),
      limits_(limits) {}

TTCPHttpDaemon::~TTCPHttpDaemon() {
  // Only a daemon that never ran still holds anything here.
  FreeAllThreads();
  FSock.Close();
}

int32_t TTCPHttpDaemon::ActiveThreads() { return static_cast<int32_t>(FThreadList.Count()); }

int32_t TTCPHttpDaemon::LocalPort() const { return listening_.load() ? FSock.Local().Port : 0; }

void TTCPHttpDaemon::Execute() {
  const TTlsThreadState tlsState;
  struct TEnd {
    TTCPHttpDaemon& d;
    ~TEnd() {
      d.listening_.store(false);
      d.FreeAllThreads();
      d.FSock.Close();
      // On this thread, before its TLS state goes.
      d.tls_.reset();
    }
  } end{*this};
  if (!WaitForPrevious() || !BindAndListen()) return;
  if (FConfig.Https) tls_ = std::make_shared<const TTlsServerContext>(FConfig);
  while (!Terminated()) {
    DoLogNotify("HTTP check threads", lvDebug);
    RemoveFinishedThreads();
    if (!WaitForFreeHandler()) continue;
    if (!FSock.WaitReadable(kPassMs)) continue;
    AcceptOne();
  }
}

// The daemon replaced holds the address until its handlers are freed.
bool TTCPHttpDaemon::WaitForPrevious() {
  while (previous_ && !previous_->WaitFor(kPassMs))
    if (Terminated()) return false;
  previous_.reset();
  return true;
}

bool TTCPHttpDaemon::BindAndListen() {
  int32_t rc = FSock.Bind(IpToText(static_cast<uint32_t>(FConfig.ListenAddr)), std::to_string(FConfig.ListenPort));
  if (rc == 0) rc = FSock.Listen();
  if (rc != 0) {
    DoLogNotify("HTTP-Thread binding error: " + std::to_string(rc), lvError);
    threadError_.store(true);
    return false;
  }
  listening_.store(true);
  return true;
}

void TTCPHttpDaemon::AcceptOne() {
  TFd fd = FSock.Accept();
  if (!fd.Valid()) return;
  try {
    FLastThread = TTCPHttpThrd::Create(std::move(fd), FConfig, limits_, tls_);
    FLastThread->OnLogNotify = [this](TWorkerThread* s, PLogListEntry l) { ThrdLogNotify(s, std::move(l)); };
    FLastThread->OnSslError = [this](TWorkerThread* s) { ThrdSslError(s); };
    FLastThread->OnHttpDataRecvd = [this](TWorkerThread* s, const std::string& b) { ThrdHttpDataRecvd(s, b); };
    if (!FLastThread->Start()) throw std::runtime_error("thread not started");
    THttpThreadListEntry entry{FLastThread, Now(), GetNextThreadIdx()};
    const int64_t idx = entry.Idx;
    FThreadList.Add(std::move(entry));
    DoLogNotify("HTTP thread created idx=" + std::to_string(idx), lvInfo);
  } catch (...) {
    DoLogNotify("HTTP-Thread  general error", lvError);
    threadError_.store(true);
  }
  FLastThread.reset();
}

// At the bound, no connection is accepted until a handler has finished;
// the waiting ones stay in the listen backlog. False after a pass without.
bool TTCPHttpDaemon::WaitForFreeHandler() {
  const int64_t until = MonotonicMs() + kPassMs;
  for (;;) {
    int32_t running = 0;
    {
      auto locked = FThreadList.LockList();
      for (const auto& e : locked.Items()) running += e.Thread->Finished() ? 0 : 1;
    }
    if (running < limits_.MaxHandlers) return true;
    if (Terminated() || MonotonicMs() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
}

void TTCPHttpDaemon::DoLogNotify(const std::string& msg, TLogLevel level) { NotifyHttpLog(OnLogNotify, this, msg, level); }

void TTCPHttpDaemon::ThrdLogNotify(TWorkerThread*, PLogListEntry log) {
  if (log && OnLogNotify) OnLogNotify(this, std::move(log));
}

void TTCPHttpDaemon::ThrdSslError(TWorkerThread*) {
  if (OnSslError) OnSslError(this);
}

void TTCPHttpDaemon::ThrdHttpDataRecvd(TWorkerThread*, const std::string& body) {
  if (OnHttpDataRecvd) OnHttpDataRecvd(this, body);
}

}  // namespace tarvex
