#include "net/http_tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/datetime.h"
#include "net/socket.h"

namespace tarvex {
namespace {

// Waits up to ms for the socket to become ready for events; false on a
// time-out. A socket shut down meanwhile is ready (the next call fails).
bool WaitSocket(int fd, short events, int ms) {
  const int64_t until = MonotonicMs() + ms;
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r != 0 && !(r < 0 && errno == EINTR)) return true;
    if (r == 0) return false;
    const int64_t left = until - MonotonicMs();
    if (left <= 0) return false;
    ms = static_cast<int>(left);
  }
}

}  // namespace

TTlsHttpStream::TTlsHttpStream(std::shared_ptr<const TTlsServerContext> context, int fd, int sendTimeoutMs)
    : context_(std::move(context)), fd_(fd), sendTimeoutMs_(sendTimeoutMs) {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

template <class TOp>
int32_t TTlsHttpStream::Drive(TOp op, int timeoutMs, int64_t deadlineMs) {
  for (;;) {
    ERR_clear_error();
    const int r = op();
    if (r > 0) return 0;
    const int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Failed(r);
    ERR_clear_error();
    const int waitMs = HttpWaitMs(timeoutMs, deadlineMs);
    if (waitMs <= 0 || !WaitSocket(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, waitMs))
      return kSockErrTimedOut;
  }
}

TTlsHttpStream::~TTlsHttpStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

int32_t TTlsHttpStream::AcceptStep() {
  ERR_clear_error();
  if (ssl_ == nullptr) {
    if (!context_ || context_->Get() == nullptr) {
      tlsError_ = context_ ? context_->Error() : "no TLS context";
      return kTlsErrProtocol;
    }
    ssl_ = SSL_new(context_->Get());
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
      tlsError_ = TakeTlsErrorText("TLS session not created");
      return kTlsErrProtocol;
    }
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  }
  const int r = SSL_accept(ssl_);
  if (r == 1) {
    established_ = true;
    return 0;
  }
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      ERR_clear_error();
      return kTlsWantRead;
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return kTlsWantWrite;
    default:
      return Failed(r);
  }
}

bool TTlsHttpStream::HasBuffered() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

// Maps a failed call to the socket's codes where the socket failed, and
// keeps the TLS layer's own description otherwise.
int32_t TTlsHttpStream::Failed(int ret) {
  const int saved = errno;
  const int e = SSL_get_error(ssl_, ret);
  switch (e) {
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return kSockErrPeerClosed;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return kSockErrTimedOut;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        if (saved == EAGAIN || saved == EWOULDBLOCK) return kSockErrTimedOut;
        return saved != 0 ? saved : kSockErrPeerClosed;
      }
      [[fallthrough]];
    default:
      tlsError_ = TakeTlsErrorText("TLS error " + std::to_string(e));
      return kTlsErrProtocol;
  }
}

int32_t TTlsHttpStream::Recv(int timeoutMs, int64_t deadlineMs, std::string_view& chunk) {
  if (!established_) return kSockErrNotOpen;
  int n = 0;
  const int32_t rc = Drive(
      [&] {
        n = SSL_read(ssl_, buf_, sizeof buf_);
        return n;
      },
      timeoutMs, deadlineMs);
  if (rc != 0) return rc;
  chunk = std::string_view(buf_, static_cast<size_t>(n));
  return 0;
}

int32_t TTlsHttpStream::Send(const void* data, size_t len) {
  if (!established_) return kSockErrNotOpen;
  // A partial write is not asked for: the TLS layer writes all or nothing,
  // and is called again with the same bytes after a wait.
  size_t written = 0;
  if (len == 0) return 0;
  return Drive([&] { return SSL_write_ex(ssl_, data, len, &written); }, sendTimeoutMs_, 0);
}

void TTlsHttpStream::EndOutput() {
  if (established_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // our close only; the peer's is not waited for
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
}

std::string TTlsHttpStream::PeerName() const {
  if (!established_) return "";
  X509* cert = SSL_get0_peer_certificate(ssl_);
  if (cert == nullptr) return "";
  X509_NAME* subject = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return "";
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  if (n < 0) return "";
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return name;
}

std::string TTlsHttpStream::ErrorText(int32_t code) const {
  return code == kTlsErrProtocol ? tlsError_ : TBlockSocket::ErrorText(code);
}

}  // namespace tarvex
