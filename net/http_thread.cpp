#include "net/http_thread.h"

#include <sys/socket.h>

#include <exception>

#include "common/datetime.h"

#include "net/http_request.h"
#include "net/http_socket_stream.h"
#include "net/http_tls_stream.h"
#include "net/tls_thread_state.h"

namespace tarvex {

std::shared_ptr<TTCPHttpThrd> TTCPHttpThrd::Create(TFd fd, const THttpServerConfig& config,
                                                   const THttpLimits& limits,
                                                   std::shared_ptr<const TTlsServerContext> tls) {
  return Make<TTCPHttpThrd>(std::move(fd), config, limits, std::move(tls));
}

TTCPHttpThrd::TTCPHttpThrd(TFd fd, const THttpServerConfig& config, const THttpLimits& limits,
                           std::shared_ptr<const TTlsServerContext> tls)
    : TWorkerThread("http handler", TPriority::Normal),
      FSock(TBlockSocket::TKind::Tcp),
      fd_(fd.Get()),
      FConfig(config),
      limits_(limits),
      tls_(std::move(tls)) {
  FSock.Attach(std::move(fd));
  // Bounds every read and send, the TLS handshake included.
  FSock.SetTimeout(limits_.ReadTimeoutMs);
}

TTCPHttpThrd::~TTCPHttpThrd() {
  stream_.reset();
  FSock.Close();
}

void TTCPHttpThrd::Execute() {
  const TTlsThreadState tlsState;
  startMs_ = MonotonicMs();
  try {
    Serve();
  } catch (...) {
    // A file that cannot be read or an error from the receiver: no answer,
    // no line; the client still sees the connection end.
    EndConnection();
    stream_.reset();
    throw;
  }
  EndConnection();
  // The TLS session goes on this thread, before its TLS state does.
  stream_.reset();
}

void TTCPHttpThrd::EndConnection() {
  if (stream_)
    stream_->EndOutput();
  else
    ::shutdown(fd_, SHUT_WR);
}

void TTCPHttpThrd::Serve() {
  if (FConfig.Https) {
    if (!AcceptTls()) return;
  } else {
    stream_ = std::make_unique<TSocketHttpStream>(FSock, fd_, limits_.ReadTimeoutMs);
  }
  THttpExchange exchange(
      *stream_, FConfig, limits_, [this](const std::string& msg, TLogLevel level) { DoLogNotify(msg, level); },
      [this](const std::string& body) { return !OnHttpDataRecvd || OnHttpDataRecvd(this, body); });
  exchange.SetStart(startMs_);
  exchange.Run();
  DoLogNotify("thread executed", lvInfo);
}

bool TTCPHttpThrd::AcceptTls() {
  std::string failure;
  try {
    auto tls = std::make_unique<TTlsHttpStream>(tls_, fd_, limits_.ReadTimeoutMs);
    const int32_t rc = tls->Accept(limits_.ReadTimeoutMs, startMs_ + limits_.HeaderDeadlineMs);
    if (rc == 0) {
      stream_ = std::move(tls);
      return true;
    }
    failure = "Error while accepting SSL connection: " + tls->ErrorText(rc);
  } catch (const std::exception& e) {
    failure = std::string("Exception while accepting SSL connection = ") + e.what() + " : " +
              std::to_string(FSock.LastError());
  }
  DoLogNotify(failure, lvError);
  if (OnSslError) OnSslError(this);
  return false;
}

void TTCPHttpThrd::DoLogNotify(const std::string& msg, TLogLevel level) { NotifyHttpLog(OnLogNotify, this, msg, level); }

}  // namespace tarvex
