// A TLS client on 127.0.0.1 for tests and benchmarks: a connection that
// can send a request in pieces and read the answer until the server ends
// the connection. Header-only, so that benchmarks can use it too.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>

#include <string>

#include "support/loopback.h"

namespace tarvex::test {

// A client context that trusts caFile. A write to a connection the server
// has ended must fail rather than end the process, as in the daemon: the
// context ignores SIGPIPE for the process.
class TTlsClientContext {
 public:
  explicit TTlsClientContext(const std::string& caFile) : ctx_(SSL_CTX_new(TLS_client_method())) {
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  ~TTlsClientContext() { SSL_CTX_free(ctx_); }
  TTlsClientContext(const TTlsClientContext&) = delete;
  TTlsClientContext& operator=(const TTlsClientContext&) = delete;
  SSL_CTX* Get() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

class TTlsConnection {
 public:
  // Connects and shakes hands; every wait lasts at most timeoutMs.
  TTlsConnection(const TTlsClientContext& ctx, int port, int timeoutMs = 20000) : fd_(TcpConnect(port)) {
    if (!fd_.Valid()) return;
    const timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(ctx.Get());
    SSL_set_fd(ssl_, fd_.Get());
    ok_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~TTlsConnection() {
    if (ssl_) SSL_free(ssl_);
  }
  TTlsConnection(const TTlsConnection&) = delete;
  TTlsConnection& operator=(const TTlsConnection&) = delete;

  // The handshake succeeded.
  bool Ok() const { return ok_; }
  int Fd() const { return fd_.Get(); }
  // The bytes that Write(data) would send (one TLS record for a short
  // text), without sending them: a test can then send them as it likes.
  std::string Seal(const std::string& data) {
    if (!ok_) return "";
    BIO* sock = SSL_get_wbio(ssl_);
    BIO_up_ref(sock);
    SSL_set0_wbio(ssl_, BIO_new(BIO_s_mem()));
    size_t n = 0;
    SSL_write_ex(ssl_, data.data(), data.size(), &n);
    char* bytes = nullptr;
    const long len = BIO_get_mem_data(SSL_get_wbio(ssl_), &bytes);
    std::string sealed(bytes, static_cast<size_t>(len > 0 ? len : 0));
    SSL_set0_wbio(ssl_, sock);
    ERR_clear_error();
    return sealed;
  }
  bool Write(const std::string& data) {
    if (!ok_) return false;
    size_t n = 0;
    const bool done = data.empty() || SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1;
    ERR_clear_error();
    return done;
  }
  // Everything until the server ends the connection; *ended: it ended it
  // cleanly (not reset, not timed out).
  std::string ReadToEnd(bool* ended = nullptr) {
    std::string out;
    char buf[65536];
    bool clean = false;
    while (ok_) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      const int e = SSL_get_error(ssl_, n);
      clean = e == SSL_ERROR_ZERO_RETURN;  // the server's TLS close
      ERR_clear_error();
      break;
    }
    if (ended) *ended = clean;
    return out;
  }

 private:
  TFd fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// One request on a new connection; the answer when the server ended the
// connection cleanly, "" otherwise (refused, reset, handshake failed).
inline std::string TlsRequest(const TTlsClientContext& ctx, int port, const std::string& request) {
  TTlsConnection c(ctx, port);
  if (!c.Write(request)) return "";
  bool ended = false;
  std::string answer = c.ReadToEnd(&ended);
  return ended ? answer : "";
}

}  // namespace tarvex::test
