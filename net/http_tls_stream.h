// The TLS session of one accepted HTTP connection, on OpenSSL, used without
// ever blocking: the server's thread drives the handshake, the reads and
// the writes step by step as the connection's descriptor becomes ready.
//
// Belongs to the server's thread; it never passes to another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/http_tls_context.h"

typedef struct ssl_st SSL;

namespace tarvex {

// A failure of the TLS layer itself; its text is kept by the session.
constexpr int32_t kTlsErrProtocol = -2;
// The session waits for the peer to send, or to take what we send.
constexpr int32_t kTlsWantRead = -3;
constexpr int32_t kTlsWantWrite = -4;

class TTlsHttpStream {
 public:
  // fd is the accepted descriptor, non-blocking, owned elsewhere and open
  // while the session lives.
  TTlsHttpStream(std::shared_ptr<const TTlsServerContext> context, int fd);
  ~TTlsHttpStream();
  TTlsHttpStream(const TTlsHttpStream&) = delete;
  TTlsHttpStream& operator=(const TTlsHttpStream&) = delete;

  // The server handshake as far as it goes without waiting: 0 once it is
  // done, kTlsWantRead or kTlsWantWrite while it waits for the peer, or an
  // error code with ErrorText(code). The session keeps no buffers while
  // nothing is half-read or half-written, so that idle connections cost
  // little memory.
  int32_t AcceptStep();
  // Up to cap decrypted bytes into buf: 0 with n set, kTlsWantRead or
  // kTlsWantWrite, or an error code (104 when the peer closed).
  int32_t Read(char* buf, size_t cap, size_t& n);
  // Some of data (at least one record's worth when it goes): 0 with n set,
  // kTlsWantRead or kTlsWantWrite, or an error code. After a want, the
  // same bytes are offered again.
  int32_t Write(const void* data, size_t len, size_t& n);
  // Sends our TLS close (never waits for the peer's) and ends our side.
  void EndOutput();
  std::string PeerName() const;
  std::string ErrorText(int32_t code) const;
  // The last failure was the client's own: it closed, reset or sent an
  // alert (it rejected our certificate, say), not a fault of our layer.
  bool ClientFault() const { return clientFault_; }

 private:
  int32_t Failed(int ret);

  const std::shared_ptr<const TTlsServerContext> context_;
  const int fd_;
  SSL* ssl_ = nullptr;
  bool established_ = false;
  bool clientFault_ = false;
  std::string tlsError_;
};

}  // namespace tarvex
