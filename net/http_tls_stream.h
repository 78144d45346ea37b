// The TLS stream of one accepted HTTP connection, on OpenSSL.
//
// The descriptor is used without blocking: the handshake is driven step by
// step by whoever watches the descriptor (the HTTP daemon), and every wait
// of a read or a write is a poll bounded like a plain connection's, so a
// peer that stops half-way holds nothing for ever; a shutdown of the
// socket from another thread makes a wait return at once.
#pragma once

#include <memory>
#include <string>

#include "net/http_stream.h"
#include "net/http_tls_context.h"

typedef struct ssl_st SSL;

namespace tarvex {

// A failure of the TLS layer itself; its text is kept by the stream.
constexpr int32_t kTlsErrProtocol = -2;
// The handshake waits for the peer to send, or to take what we send.
constexpr int32_t kTlsWantRead = -3;
constexpr int32_t kTlsWantWrite = -4;

class TTlsHttpStream : public THttpStream {
 public:
  // fd is the accepted descriptor, owned elsewhere and open while the
  // stream lives; it is switched to non-blocking use. A send waits at most
  // sendTimeoutMs for the peer to take more.
  TTlsHttpStream(std::shared_ptr<const TTlsServerContext> context, int fd, int sendTimeoutMs);
  ~TTlsHttpStream() override;
  TTlsHttpStream(const TTlsHttpStream&) = delete;
  TTlsHttpStream& operator=(const TTlsHttpStream&) = delete;

  // The server handshake as far as it goes without waiting: 0 once it is
  // done, kTlsWantRead or kTlsWantWrite while it waits for the peer, or an
  // error code with ErrorText(code). The session keeps no buffers while
  // nothing is half-read or half-written, so that connections in their
  // handshake cost little memory.
  int32_t AcceptStep();
  // Bytes of the peer already decrypted or received by the TLS layer.
  bool HasBuffered() const;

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
