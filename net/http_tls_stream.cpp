/*
 * Drives an OpenSSL server session over a non-blocking descriptor. AcceptStep creates the session
 * on its first call and is called again until the handshake is done; only then do Read and Write
 * move data. Each failed call goes through Failed, which turns OpenSSL's result into a want code,
 * a socket code or kTlsErrProtocol, keeps the text of the last for ErrorText, and records whether
 * the client caused it.
 */
#include "net/http_tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/socket.h"

namespace tarvex {
namespace {

// The error the peer caused: an alert it sent, or an end in mid-record.
bool PeerCaused(unsigned long err) {
  // Only SSL-library errors can be the peer's.
  if (ERR_GET_LIB(err) != ERR_LIB_SSL) return false;
  const int reason = ERR_GET_REASON(err);
  // A received alert is reported as SSL_AD_REASON_OFFSET plus its one-byte alert code.
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) return true;
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
  if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return true;
#endif
  return false;
}

}  // namespace

TTlsHttpStream::TTlsHttpStream(std::shared_ptr<const TTlsServerContext> context, int fd)
    : context_(std::move(context)), fd_(fd) {}

TTlsHttpStream::~TTlsHttpStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

int32_t TTlsHttpStream::AcceptStep() {
  // The queue is emptied first so that SSL_get_error in Failed judges this call's errors alone.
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
    // Partial writes let Write return after a record; a moving buffer lets the retry after a want
    // come from another address with the same bytes.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                           SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  const int r = SSL_accept(ssl_);
  if (r == 1) {
    established_ = true;
    return 0;
  }
  return Failed(r);
}

// Maps a failed call to the socket's codes where the socket failed, and
// keeps the TLS layer's own description otherwise.
int32_t TTlsHttpStream::Failed(int ret) {
  // Saved before SSL_get_error and the queue calls can change errno.
  const int saved = errno;
  const int e = SSL_get_error(ssl_, ret);
  // Every case but the last counts as the client's.
  clientFault_ = true;
  switch (e) {
    case SSL_ERROR_WANT_READ:
      ERR_clear_error();
      return kTlsWantRead;
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return kTlsWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return kSockErrPeerClosed;
    case SSL_ERROR_SYSCALL:
      // An empty queue means the socket itself failed: its errno, or peer closed when the system
      // reported no error.
      if (ERR_peek_error() == 0) return saved != 0 ? saved : kSockErrPeerClosed;
      [[fallthrough]];
    default:
      // Peeked, not taken, so that TakeTlsErrorText still describes the same error.
      clientFault_ = PeerCaused(ERR_peek_error());
      tlsError_ = TakeTlsErrorText("TLS error " + std::to_string(e));
      return kTlsErrProtocol;
  }
}

int32_t TTlsHttpStream::Read(char* buf, size_t cap, size_t& n) {
  n = 0;
  if (!established_) return kSockErrNotOpen;
  ERR_clear_error();
  // SSL_read_ex returns 0 on failure, the value passed on to SSL_get_error.
  if (SSL_read_ex(ssl_, buf, cap, &n) == 1) return 0;
  return Failed(0);
}

int32_t TTlsHttpStream::Write(const void* data, size_t len, size_t& n) {
  n = 0;
  if (!established_) return kSockErrNotOpen;
  // An empty write returns at once with n at 0, without calling OpenSSL.
  if (len == 0) return 0;
  ERR_clear_error();
  if (SSL_write_ex(ssl_, data, len, &n) == 1) return 0;
  return Failed(0);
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
  // The first common name entry of the subject.
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return "";
  unsigned char* utf8 = nullptr;
  // Converts whatever string type the entry holds into a newly allocated UTF-8 copy; a negative
  // length means failure.
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  if (n < 0) return "";
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return name;
}

std::string TTlsHttpStream::ErrorText(int32_t code) const {
  // Only kTlsErrProtocol has kept text; the other codes are the socket's.
  return code == kTlsErrProtocol ? tlsError_ : TBlockSocket::ErrorText(code);
}

}  // namespace tarvex
