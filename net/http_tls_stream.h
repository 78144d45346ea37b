// The TLS stream of one accepted HTTP connection, on OpenSSL.
//
// Reads and the handshake wait as long as the socket's receive time-out;
// a shutdown of the socket from another thread makes them return at once.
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
  // stream lives.
  TTlsHttpStream(std::shared_ptr<const TTlsServerContext> context, int fd);
  ~TTlsHttpStream() override;
  TTlsHttpStream(const TTlsHttpStream&) = delete;
  TTlsHttpStream& operator=(const TTlsHttpStream&) = delete;

  // The server handshake; 0, or an error code with ErrorText(code).
  int32_t Accept();

  int32_t Recv(int timeoutMs, std::string_view& chunk) override;
  int32_t Send(const void* data, size_t len) override;
  // Sends the TLS close and ends our side of the connection.
  void EndOutput() override;
  std::string PeerName() const override;
  std::string ErrorText(int32_t code) const override;

 private:
  int32_t Failed(int ret);

  const std::shared_ptr<const TTlsServerContext> context_;
  const int fd_;
  SSL* ssl_ = nullptr;
  bool established_ = false;
  std::string tlsError_;
  char buf_[16384];
};

}  // namespace tarvex
