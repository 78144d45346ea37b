#include "relay/http_server_endpoint.h"

#include "net/http_daemon.h"

namespace tarvex {

THttpServerEndpoint::THttpServerEndpoint(TEndpointContext context) : TEndpoint(std::move(context)) {}

THttpServerEndpoint::~THttpServerEndpoint() { Close(); }

bool THttpServerEndpoint::Open() {
  std::lock_guard<std::mutex> g(mutex_);
  if (!closed_ && !FHttpDaemon) StartThreads();
  return true;
}

bool THttpServerEndpoint::IsOpen() const {
  std::lock_guard<std::mutex> g(mutex_);
  return FHttpDaemon && FHttpDaemon->LocalPort() != 0;
}

void THttpServerEndpoint::Close() {
  std::lock_guard<std::mutex> g(mutex_);
  closed_ = true;
  if (FHttpDaemon) FHttpDaemon->Terminate();
  FHttpDaemon.reset();
}

bool THttpServerEndpoint::StartThreads() {
  auto daemon = TTCPHttpDaemon::Create(Context().Config.HttpServer);
  // The daemon's events hold the endpoint weakly: it may be freed while the
  // daemon still ends.
  const std::weak_ptr<THttpServerEndpoint> self =
      std::static_pointer_cast<THttpServerEndpoint>(shared_from_this());
  daemon->OnLogNotify = [self](TWorkerThread*, PLogListEntry log) {
    if (auto e = self.lock()) e->OnHttpLog(std::move(log));
  };
  daemon->OnHttpDataRecvd = [self](TWorkerThread*, const std::string& body) {
    if (auto e = self.lock()) e->OnHttpData(body);
  };
  daemon->OnSslError = [self](TWorkerThread* sender) {
    if (auto e = self.lock()) e->OnHttpRestart(sender);
  };
  // A replaced daemon holds the address until its handlers are freed.
  if (FHttpDaemon) daemon->TakeOverFrom(FHttpDaemon);
  FHttpDaemon = daemon;
  daemon->Start();
  return true;
}

void THttpServerEndpoint::OnHttpLog(PLogListEntry entry) {
  if (entry) AddLog(entry->Msg);
}

void THttpServerEndpoint::OnHttpData(const std::string& body) {
  const auto& onBlock = Context().OnBlock;
  if (onBlock) onBlock(body.data(), static_cast<int32_t>(body.size()));
}

void THttpServerEndpoint::OnHttpRestart(TWorkerThread* daemon) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Several handlers may fail at once: only the daemon that still serves
    // is replaced, once.
    if (closed_ || !FHttpDaemon || static_cast<TWorkerThread*>(FHttpDaemon.get()) != daemon) return;
    FHttpDaemon->Terminate();
    StartThreads();
  }
  AddLog(Context().StatusPrefix + "restart HTTP-Listener");
}

std::shared_ptr<TTCPHttpDaemon> THttpServerEndpoint::Daemon() const {
  std::lock_guard<std::mutex> g(mutex_);
  return FHttpDaemon;
}

}  // namespace tarvex
