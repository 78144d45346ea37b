#include "net/http_daemon.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "common/datetime.h"
#include "net/http_thread.h"
#include "net/http_tls_context.h"
#include "net/tls_thread_state.h"

namespace tarvex {
namespace {

constexpr int kPassMs = 1000;  // the longest wait of the loop
// While requests wait for a handler, how often the handlers are looked at.
constexpr int kHandlerCheckMs = 5;
// How often a replaced daemon that waits for its handlers looks whether
// the listening socket was shut down meanwhile (the receiver closed).
constexpr int kStopCheckMs = 200;

}  // namespace

std::shared_ptr<TTCPHttpDaemon> TTCPHttpDaemon::Create(const THttpServerConfig& config, const THttpLimits& limits,
                                                      std::shared_ptr<const TTlsServerContext> tls) {
  return Make<TTCPHttpDaemon>(config, limits, std::move(tls));
}

TTCPHttpDaemon::TTCPHttpDaemon(const THttpServerConfig& config, const THttpLimits& limits,
                               std::shared_ptr<const TTlsServerContext> tls)
    : TWorkerThread("http daemon", TPriority::Normal),
      FSock(std::make_shared<THttpListenSocket>()),
      intake_(std::make_shared<THttpIntake>(FSock, limits)),
      turn_(intake_->NextTurn()),
      FConfig(config),
      limits_(limits),
      tls_(std::move(tls)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TTCPHttpDaemon::~TTCPHttpDaemon() {
  // Only a daemon that never ran still holds anything here; its turn ends
  // unserved, so that the daemons after it serve.
  intake_->EndTurn(turn_);
  FreeAllThreads();
}

void TTCPHttpDaemon::TakeOverFrom(const std::shared_ptr<TTCPHttpDaemon>& previous) {
  if (!previous) return;
  intake_->EndTurn(turn_);
  FSock = previous->FSock;
  intake_ = previous->intake_;
  turn_ = intake_->NextTurn();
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
      // On this thread, before its TLS state goes (the owner may have
      // let go of the context already).
      d.tls_.reset();
    }
  } end{*this};
  if (!intake_->Usable()) {
    intake_->EndTurn(turn_);
    DoLogNotify("HTTP-Thread  general error", lvError);
    threadError_.store(true);
    return;
  }
  Serve();
}

// Once the daemon replaced has left its loop (its turn has ended); the
// connections still waiting at the end are closed on this thread (their
// TLS sessions with it), unless a replacement takes them over.
void TTCPHttpDaemon::Serve() {
  const THttpIntake::TServing serving(*intake_, turn_, wake_.Get());
  struct TLeave {
    TTCPHttpDaemon& d;
    ~TLeave() {
      if (!d.handedOver_.load()) d.intake_->CloseAll();
    }
  } leave{*this};
  if (FConfig.Https && (!tls_ || !tls_->Get())) {
    DoLogNotify("HTTP-Thread has no TLS context", lvError);
    threadError_.store(true);
    return;
  }
  // A socket taken over that no longer listens was shut down for good.
  if (!FSock->Listening() && (takenOver_.load() || !BindAndListen())) return;
  const THttpIntake::TReport report = [this](const std::string& line, bool tlsFailure) {
    IntakeReport(line, tlsFailure);
  };
  while (!Terminated()) {
    DoLogNotify("HTTP check threads", lvDebug);
    RemoveFinishedThreads();
    StartHandlers();
    intake_->Serve(intake_->HasReady() ? kHandlerCheckMs : kPassMs, FConfig.Https ? tls_ : nullptr, report);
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

// Complete requests get handlers in the order their headers arrived, up
// to the bound over this daemon and those it replaced; the others wait.
void TTCPHttpDaemon::StartHandlers() {
  THttpIntake::TReady ready;
  while (FSock->Handlers.load() < limits_.MaxHandlers && intake_->TakeReady(ready)) StartHandler(std::move(ready));
}

void TTCPHttpDaemon::StartHandler(THttpIntake::TReady ready) {
  try {
    // The time a request waited here for a handler is not the client's.
    const int64_t start = ready.AcceptMs + (MonotonicMs() - ready.ReadyMs);
    FLastThread = TTCPHttpThrd::Create(std::move(ready.Fd), FConfig, limits_, std::move(ready.Stream), start);
    FLastThread->OnLogNotify = [this](TWorkerThread* s, PLogListEntry l) { ThrdLogNotify(s, std::move(l)); };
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

// A TLS handshake that failed replaces the daemon (the owner's reaction to
// OnSslError); its waiting connections pass to the replacement.
void TTCPHttpDaemon::IntakeReport(const std::string& line, bool tlsFailure) {
  DoLogNotify(line, lvError);
  if (tlsFailure && OnSslError) OnSslError(this);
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

bool TTCPHttpDaemon::ThrdHttpDataRecvd(TWorkerThread*, const std::string& body) {
  return !OnHttpDataRecvd || OnHttpDataRecvd(this, body);
}

}  // namespace tarvex
