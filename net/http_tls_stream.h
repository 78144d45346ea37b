// The TLS stream of one accepted HTTP connection, on OpenSSL.
//
// The descriptor is used without blocking: every wait of the handshake, a
// read or a write is a poll bounded like a plain connection's, so a peer
// that stops half-way holds nothing for ever; a shutdown of the socket
// from another thread makes a wait return at once.
#pragma once

#include <memory>
#include <string>

#include "net/http_stream.h"
#include "net/http_tls_context.h"

typedef struct ssl_st SSL;

namespace tarvex {

// A failure of the TLS layer itself; its text is kept by the stream.
constexpr int32_t kTlsErrProtocol = -2;

class TTlsHttpStream : public THttpStream {
 public:
  // fd is the accepted descriptor, owned elsewhere and open while the
  // stream lives; it is switched to non-blocking use. A send waits at most
  // sendTimeoutMs for the peer to take more.
  TTlsHttpStream(std::shared_ptr<const TTlsServerContext> context, int fd, int sendTimeoutMs);
  ~TTlsHttpStream() override;
  TTlsHttpStream(const TTlsHttpStream&) = delete;
  TTlsHttpStream& operator=(const TTlsHttpStream&) = delete;

  // The server handshake, each wait at most timeoutMs and all of it over by
  // deadlineMs (MonotonicMs() based; 0: none); 0, or an error code with
  // ErrorText(code) (110 when the time ran out).
  int32_t Accept(int timeoutMs, int64_t deadlineMs);

  int32_t Recv(int timeoutMs, int64_t deadlineMs, std::string_view& chunk) override;
  int32_t Send(const void* data, size_t len) override;
  // Sends the TLS close and ends our side of the connection.
  void EndOutput() override;
  std::string PeerName() const override;
  std::string ErrorText(int32_t code) const override;

 private:
  int32_t Failed(int ret);
  // Runs op until it succeeds, waiting for the socket while the TLS layer
  // wants it, each wait bounded by HttpWaitMs(timeoutMs, deadlineMs).
  template <class TOp>
  int32_t Drive(TOp op, int timeoutMs, int64_t deadlineMs);

  const std::shared_ptr<const TTlsServerContext> context_;
  const int fd_;
  const int sendTimeoutMs_;
  SSL* ssl_ = nullptr;
  bool established_ = false;
  std::string tlsError_;
  char buf_[16384];
};

}  // namespace tarvex
