#include "relay/http_server_endpoint.h"

#include "common/string_util.h"
#include "net/http_daemon.h"
#include "net/http_tls_context.h"
#include "net/name_lookups.h"
#include "net/socket.h"

namespace tarvex {
namespace {

// The server's bounds. Test-only variables shorten the read and write
// bound (TARVEX_HTTP_REQUEST_MS), the header and body bound
// (TARVEX_HTTP_HEADER_MS) and the slow-body window (TARVEX_HTTP_SLOW_MS)
// and set the body's minimum rate (TARVEX_HTTP_BODY_RATE), so that tests
// need not wait minutes.
THttpLimits ServerLimits() {
  THttpLimits limits;
  int64_t v = 0;
  if (EnvDecimal("TARVEX_HTTP_REQUEST_MS", 1, limits.ReadTimeoutMs - 1, v)) limits.ReadTimeoutMs = static_cast<int>(v);
  if (EnvDecimal("TARVEX_HTTP_HEADER_MS", 1, limits.HeaderDeadlineMs - 1, v))
    limits.HeaderDeadlineMs = static_cast<int>(v);
  if (EnvDecimal("TARVEX_HTTP_BODY_RATE", 1, int64_t{1} << 30, v)) limits.MinBodyRate = v;
  if (EnvDecimal("TARVEX_HTTP_SLOW_MS", 1, limits.SlowWindowMs - 1, v)) limits.SlowWindowMs = static_cast<int>(v);
  return limits;
}

}  // namespace

THttpServerEndpoint::THttpServerEndpoint(TEndpointContext context)
    : TEndpoint(std::move(context)),
      names_(Context().Names ? Context().Names : TNameLookups::Create()),
      refusal_(Context().StatusPrefix) {}

THttpServerEndpoint::~THttpServerEndpoint() { Close(); }

TNamedAddresses THttpServerEndpoint::NamedAddresses(TConfigData& config) {
  auto* number = &config.HttpServer.ListenAddr;
  if (config.bBind) return {{"BindIp", &config.BindIp, number}};
  return {{"IpAddr", &config.IpAddr, number}};
}

bool THttpServerEndpoint::Open() {
  if (!NeedsDaemon()) return true;
  // The look-up and the files are waited for without the lock, which the
  // handler threads take.
  THttpServerConfig server;
  std::shared_ptr<const TTlsServerContext> tls;
  if (const std::string why = Prepare(server, tls); !why.empty()) {
    refusal_.Refuse(why);
    return true;
  }
  int32_t code = 0;
  std::string tried;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (closed_) return true;
    server_ = std::move(server);
    tls_ = std::move(tls);
    if (!FHttpDaemon || FHttpDaemon->Finished()) code = StartThreads(&tried);
  }
  if (code != 0) {
    refusal_.Refuse(tried + ": " + TBlockSocket::ErrorText(code), {"HTTP-Thread binding error: " + std::to_string(code)});
    return true;
  }
  refusal_.Opened();
  return true;
}

bool THttpServerEndpoint::NeedsDaemon() const {
  std::lock_guard<std::mutex> g(mutex_);
  return !closed_ && (!FHttpDaemon || FHttpDaemon->Finished());
}

std::string THttpServerEndpoint::Prepare(THttpServerConfig& server, std::shared_ptr<const TTlsServerContext>& tls) {
  TConfigData config = Context().Config;
  const auto answered = [self = weak_from_this()] {
    if (auto e = self.lock()) e->Open();
  };
  if (std::string why = ResolveNamed(*names_, NamedAddresses(config), this, answered); !why.empty()) return why;
  server = config.HttpServer;
  if (!server.Https) return "";
  // Loaded and checked here, once per opening, so that a renewed
  // certificate is taken and a wrong or missing file is told at once; the
  // daemon and every replacement serve with this one context, so a file
  // that goes away later costs no client its request.
  auto context = std::make_shared<const TTlsServerContext>(server);
  if (!context->Get()) return context->Error();
  tls = std::move(context);
  return "";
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

int32_t THttpServerEndpoint::StartThreads(std::string* tried) {
  auto daemon = TTCPHttpDaemon::Create(server_, ServerLimits(), tls_);
  // A daemon that still runs keeps its handlers to their end and passes
  // its listening socket on; one that ended has released it.
  const bool takeOver = FHttpDaemon && !FHttpDaemon->Finished();
  if (!takeOver)
    if (const int32_t code = daemon->Listen(tried); code != 0) return code;
  // The daemon's events hold the endpoint weakly: it may be freed while the
  // daemon still ends.
  const std::weak_ptr<THttpServerEndpoint> self =
      std::static_pointer_cast<THttpServerEndpoint>(shared_from_this());
  daemon->OnLogNotify = [self](TWorkerThread*, PLogListEntry log) {
    if (auto e = self.lock()) e->OnHttpLog(std::move(log));
  };
  // A body that comes when the receiver is gone is refused (503): nobody
  // would relay it.
  daemon->OnHttpDataRecvd = [self](TWorkerThread*, const std::string& body) {
    auto e = self.lock();
    return e && e->OnHttpData(body);
  };
  daemon->OnSslError = [self](TWorkerThread* sender) {
    if (auto e = self.lock()) e->OnHttpRestart(sender);
  };
  if (takeOver) daemon->TakeOverFrom(FHttpDaemon);
  FHttpDaemon = daemon;
  daemon->Start();
  return 0;
}

void THttpServerEndpoint::OnHttpLog(PLogListEntry entry) {
  if (entry) AddLog(entry->Msg);
}

bool THttpServerEndpoint::OnHttpData(const std::string& body) {
  const auto size = static_cast<int32_t>(body.size());
  // A body the relay has no room for is answered 503, so the client can
  // send it again.
  if (const auto& offer = Context().OfferBlock) return offer(body.data(), size);
  const auto& onBlock = Context().OnBlock;
  if (onBlock) onBlock(body.data(), size);
  return true;
}

void THttpServerEndpoint::OnHttpRestart(TWorkerThread* daemon) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Several handlers may fail at once: only the daemon that still serves
    // is replaced, once.
    if (closed_ || !FHttpDaemon || static_cast<TWorkerThread*>(FHttpDaemon.get()) != daemon) return;
    StartThreads();
  }
  AddLog(Context().StatusPrefix + "restart HTTP-Listener");
}

std::shared_ptr<TTCPHttpDaemon> THttpServerEndpoint::Daemon() const {
  std::lock_guard<std::mutex> g(mutex_);
  return FHttpDaemon;
}

}  // namespace tarvex
