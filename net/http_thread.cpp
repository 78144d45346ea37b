#include "net/http_thread.h"

#include <sys/socket.h>

#include <exception>

#include "common/datetime.h"

#include "net/http_request.h"
#include "net/http_socket_stream.h"
#include "net/tls_thread_state.h"

namespace tarvex {

std::shared_ptr<TTCPHttpThrd> TTCPHttpThrd::Create(TFd fd, const THttpServerConfig& config,
                                                   const THttpLimits& limits, std::unique_ptr<THttpStream> stream,
                                                   int64_t startMs) {
  return Make<TTCPHttpThrd>(std::move(fd), config, limits, std::move(stream), startMs);
}

TTCPHttpThrd::TTCPHttpThrd(TFd fd, const THttpServerConfig& config, const THttpLimits& limits,
                           std::unique_ptr<THttpStream> stream, int64_t startMs)
    : TWorkerThread("http handler", TPriority::Normal),
      FSock(TBlockSocket::TKind::Tcp),
      fd_(fd.Get()),
      FConfig(config),
      limits_(limits),
      startMs_(startMs),
      stream_(std::move(stream)) {
  FSock.Attach(std::move(fd));
  // Bounds every read and send.
  FSock.SetTimeout(limits_.ReadTimeoutMs);
}

TTCPHttpThrd::~TTCPHttpThrd() {
  stream_.reset();
  FSock.Close();
}

void TTCPHttpThrd::Execute() {
  const TTlsThreadState tlsState;
  if (startMs_ == 0) startMs_ = MonotonicMs();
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
  if (!stream_) stream_ = std::make_unique<TSocketHttpStream>(FSock, fd_, limits_.ReadTimeoutMs);
  THttpExchange exchange(
      *stream_, FConfig, limits_, [this](const std::string& msg, TLogLevel level) { DoLogNotify(msg, level); },
      [this](const std::string& body) { return !OnHttpDataRecvd || OnHttpDataRecvd(this, body); });
  exchange.SetStart(startMs_);
  exchange.Run();
  DoLogNotify("thread executed", lvInfo);
}

void TTCPHttpThrd::DoLogNotify(const std::string& msg, TLogLevel level) { NotifyHttpLog(OnLogNotify, this, msg, level); }

}  // namespace tarvex
