#include "net/http_daemon.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "common/datetime.h"
#include "net/http_request.h"
#include "net/http_tls_context.h"
#include "net/tls_thread_state.h"

namespace tarvex {
namespace {

constexpr int kPassMs = 1000;  // the longest wait of the loop
// At the end, how long the answers still going out and the handlers still
// running are given.
constexpr int64_t kEndMs = 1000;
// The pieces a handler reads its request in.
constexpr size_t kHandlerPiece = 64 * 1024;
// A file up to this size goes in the answer's own bytes: the server's
// thread then writes it at once with the head, with no file to send and
// close.
constexpr int64_t kFileInAnswer = 16 * 1024;

// Appends up to size bytes of file; a file that shrank or cannot be read
// ends short, as a file sent later would.
void AppendFile(int file, int64_t size, std::string& out) {
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(size));
  size_t got = 0;
  while (got < static_cast<size_t>(size)) {
    const ssize_t n = ::pread(file, out.data() + at + got, static_cast<size_t>(size) - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(at + got);
}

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

// Only a daemon that never ran still holds its turn; it ends unserved, so
// that the daemons after it serve.
TTCPHttpDaemon::~TTCPHttpDaemon() { intake_->EndTurn(turn_); }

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

int32_t TTCPHttpDaemon::LocalPort() const { return Finished() || handedOver_.load() ? 0 : FSock->Port(); }

void TTCPHttpDaemon::WakeUp() noexcept {
  if (wake_.Valid()) {
    const uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
  }
}

void TTCPHttpDaemon::Execute() {
  const TTlsThreadState tlsState;
  if (!intake_->Usable()) {
    intake_->EndTurn(turn_);
    DoLogNotify("HTTP-Thread  general error", lvError);
    threadError_.store(true);
  } else {
    Serve();
  }
  // On this thread, before its TLS state goes (the owner may have let go
  // of the context already).
  tls_.reset();
}

// Once the daemon replaced has left its loop (its turn has ended). A daemon
// that is not replaced ends the server: its connections are answered or
// closed here, their TLS sessions with this thread.
void TTCPHttpDaemon::Serve() {
  const THttpIntake::TServing serving(*intake_, turn_, wake_.Get());
  const THttpIntake::TReport report = [this](const std::string& line, bool tlsFailure) {
    IntakeReport(line, tlsFailure);
  };
  ServeLoop(report);
  if (!handedOver_.load()) intake_->Shutdown(MonotonicMs() + kEndMs, FConfig.Https ? tls_ : nullptr, report);
}

void TTCPHttpDaemon::ServeLoop(const THttpIntake::TReport& report) {
  if (FConfig.Https && (!tls_ || !tls_->Get())) {
    DoLogNotify("HTTP-Thread has no TLS context", lvError);
    threadError_.store(true);
    return;
  }
  // A socket taken over that no longer listens was shut down for good.
  if (!FSock->Listening() && (takenOver_.load() || !BindAndListen())) return;
  // The handlers hold the daemon until their requests are answered.
  const THttpIntake::THandle handle = [self = std::static_pointer_cast<TTCPHttpDaemon>(shared_from_this())](
                                          THttpJob& job) { self->Handle(job); };
  while (!Terminated()) {
    DoLogNotify("HTTP check threads", lvDebug);
    intake_->Serve(kPassMs, FConfig.Https ? tls_ : nullptr, report, handle);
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

// A file that cannot be read, or an error from the receiver, ends the
// request without an answer and without a line.
void TTCPHttpDaemon::Handle(THttpJob& job) {
  TMemoryHttpStream stream(std::move(job.Request), kHandlerPiece, std::move(job.PeerName));
  THttpExchange exchange(
      stream, FConfig, limits_, [this](const std::string& msg, TLogLevel level) { DoLogNotify(msg, level); },
      [this](const std::string& body) { return !OnHttpDataRecvd || OnHttpDataRecvd(this, body); });
  exchange.KeepFile();
  try {
    exchange.Run();
  } catch (...) {
    return;
  }
  job.Answer = stream.TakeOutput();
  if (exchange.RespFile.Valid() && exchange.RespFileSize <= kFileInAnswer) {
    AppendFile(exchange.RespFile.Get(), exchange.RespFileSize, job.Answer);
  } else {
    job.File = std::move(exchange.RespFile);
    job.FileSize = exchange.RespFileSize;
  }
  DoLogNotify("thread executed", lvInfo);
}

// A failure of our own TLS layer replaces the daemon (the owner's reaction
// to OnSslError); its connections pass to the replacement.
void TTCPHttpDaemon::IntakeReport(const std::string& line, bool tlsFailure) {
  DoLogNotify(line, lvError);
  if (tlsFailure && OnSslError) OnSslError(this);
}

void TTCPHttpDaemon::DoLogNotify(const std::string& msg, TLogLevel level) { NotifyHttpLog(OnLogNotify, this, msg, level); }

}  // namespace tarvex
