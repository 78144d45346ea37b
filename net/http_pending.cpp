#include "net/http_pending.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/datetime.h"
#include "net/http_request.h"
#include "net/http_tls_stream.h"
#include "net/socket.h"

namespace tarvex {
namespace {

const char kTlsFailed[] = "Error while accepting SSL connection: ";
const char kSocketError[] = "socket error: ";

// The most a plain peek looks at: a whole header of normal size, and more
// than one line may hold, so that a line too long is seen as such. A
// larger header goes to a handler once this much has come.
size_t PeekBytes(const THttpLimits& limits) { return std::max<size_t>(16384, limits.MaxLine + 3); }

// recv(MSG_PEEK) without waiting, going on after signals.
ssize_t Peek(int fd, char* buf, size_t len) {
  ssize_t n;
  do {
    n = ::recv(fd, buf, len, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool ReadableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

THttpPendingConnection::THttpPendingConnection(TFd fd, int64_t acceptMs,
                                               std::shared_ptr<const TTlsServerContext> tls)
    : fd_(std::move(fd)), acceptMs_(acceptMs), lastDataMs_(acceptMs), tlsContext_(std::move(tls)) {}

THttpPendingConnection::~THttpPendingConnection() = default;

THttpPendingConnection::TState THttpPendingConnection::Advance(const THttpLimits& limits, bool peerEnded,
                                                               std::string& scratch) {
  if (!fd_.Valid()) return TState::Failed;
  if (Tls()) return AdvanceTls(limits, peerEnded);
  return AdvancePlain(limits, peerEnded, scratch);
}

THttpPendingConnection::TState THttpPendingConnection::AdvancePlain(const THttpLimits& limits, bool peerEnded,
                                                                    std::string& scratch) {
  const size_t cap = PeekBytes(limits);
  if (scratch.size() < cap) scratch.resize(cap);
  const ssize_t n = Peek(fd_.Get(), scratch.data(), cap);
  if (n == 0) return Fail(kSocketError + TBlockSocket::ErrorText(kSockErrPeerClosed), false);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TState::Waiting;
    return Fail(kSocketError + TBlockSocket::ErrorText(errno), false);
  }
  const auto seen = static_cast<size_t>(n);
  if (seen > peeked_) {
    peeked_ = seen;
    lastDataMs_ = MonotonicMs();
  }
  // A peer that ended half-way is told so by the handler, as before.
  if (seen == cap || peerEnded || HttpHeaderArrived(std::string_view(scratch.data(), seen), limits))
    return TState::Ready;
  return TState::Waiting;
}

THttpPendingConnection::TState THttpPendingConnection::AdvanceTls(const THttpLimits& limits, bool peerEnded) {
  if (!tls_) {
    // A port probe, or a client that went away before it said anything,
    // is no failure of the TLS layer.
    char first = 0;
    const ssize_t n = Peek(fd_.Get(), &first, 1);
    if (n == 0) return Fail(kTlsFailed + TBlockSocket::ErrorText(kSockErrPeerClosed), false);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return TState::Waiting;
      return Fail(kTlsFailed + TBlockSocket::ErrorText(errno), false);
    }
    tls_ = std::make_unique<TTlsHttpStream>(tlsContext_, fd_.Get(), limits.ReadTimeoutMs);
  }
  lastDataMs_ = MonotonicMs();
  if (!established_) {
    const int32_t rc = tls_->AcceptStep();
    if (rc == kTlsWantRead || rc == kTlsWantWrite) return TState::Waiting;
    if (rc != 0) return Fail(kTlsFailed + tls_->ErrorText(rc), true);
    established_ = true;
  }
  if (peerEnded || tls_->HasBuffered() || ReadableNow(fd_.Get())) return TState::Ready;
  return TState::Waiting;
}

int64_t THttpPendingConnection::DeadlineMs(const THttpLimits& limits) const {
  return std::min(acceptMs_ + limits.HeaderDeadlineMs, lastDataMs_ + limits.ReadTimeoutMs);
}

void THttpPendingConnection::TimedOut() {
  Fail((Tls() && !established_ ? kTlsFailed : kSocketError) + TBlockSocket::ErrorText(kSockErrTimedOut), false);
}

THttpPendingConnection::TState THttpPendingConnection::Fail(const std::string& line, bool tlsFailure) {
  failure_ = line;
  tlsFailure_ = tlsFailure;
  tls_.reset();
  fd_.Reset();
  return TState::Failed;
}

std::unique_ptr<THttpStream> THttpPendingConnection::TakeStream() { return std::move(tls_); }

}  // namespace tarvex
