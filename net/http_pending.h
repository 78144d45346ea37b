// One accepted HTTP connection that has no handler yet: its request header
// has not arrived whole (plain: seen with recv(MSG_PEEK), so the handler
// reads every byte itself), or its TLS handshake is not done or its first
// record has not arrived. It costs a descriptor and, once a TLS client has
// sent something, a TLS session, but no thread.
//
// Belongs to the daemon thread that serves its listening socket
// (net/http_intake.h); nothing of it is touched by another thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "net/http_stream.h"
#include "net/http_types.h"

namespace tarvex {

class TTlsHttpStream;
class TTlsServerContext;

class THttpPendingConnection {
 public:
  enum class TState {
    Waiting,  // for more from the peer
    Ready,    // for a handler: it reads the header without waiting
    Failed,   // closed; FailureLine() says why
  };

  // fd accepted at acceptMs (MonotonicMs() based); tls: the server's TLS
  // context, null for plain HTTP.
  THttpPendingConnection(TFd fd, int64_t acceptMs, std::shared_ptr<const TTlsServerContext> tls);
  ~THttpPendingConnection();
  THttpPendingConnection(const THttpPendingConnection&) = delete;
  THttpPendingConnection& operator=(const THttpPendingConnection&) = delete;

  // Looks at what has arrived, without waiting. peerEnded: the peer has
  // ended its side or the connection failed (the handler then reads what
  // came and reports the end). scratch: room for the plain peek, shared by
  // all connections of a daemon.
  TState Advance(const THttpLimits& limits, bool peerEnded, std::string& scratch);
  // When the connection must be cut if it is still waiting: the header
  // bound after the accept, or the wait for the next data after the last.
  int64_t DeadlineMs(const THttpLimits& limits) const;
  // Cut at its deadline: FailureLine() then tells the time-out.
  void TimedOut();

  // After Failed or TimedOut: the line the server reports, and whether the
  // failure is one of the TLS handshake that the owner answers by
  // replacing the daemon (not a time-out, not a peer that ended before its
  // first byte).
  const std::string& FailureLine() const { return failure_; }
  bool TlsFailure() const { return tlsFailure_; }

  int Fd() const { return fd_.Get(); }
  int64_t AcceptMs() const { return acceptMs_; }
  bool Tls() const { return tlsContext_ != nullptr; }
  // For the handler: the descriptor, and over TLS the established session.
  TFd TakeFd() { return std::move(fd_); }
  std::unique_ptr<THttpStream> TakeStream();

 private:
  TState AdvancePlain(const THttpLimits& limits, bool peerEnded, std::string& scratch);
  TState AdvanceTls(const THttpLimits& limits, bool peerEnded);
  TState Fail(const std::string& line, bool tlsFailure);

  TFd fd_;
  const int64_t acceptMs_;
  int64_t lastDataMs_;
  size_t peeked_ = 0;  // plain: the bytes seen waiting so far
  std::shared_ptr<const TTlsServerContext> tlsContext_;
  std::unique_ptr<TTlsHttpStream> tls_;  // once the TLS client has sent its first byte
  bool established_ = false;
  std::string failure_;
  bool tlsFailure_ = false;
};

}  // namespace tarvex
