/*
 * Drives one accepted connection without ever blocking, either plain or over a TLS session that is
 * created only after the client's first byte arrives. Every operation returns a TStep, and FromTls
 * maps the TLS stream's codes into the same form, so the caller's loop handles both kinds alike.
 * Callers run Handshake to Done first; before the session exists, Read and Write act on the plain
 * socket. WriteFile sends a file by sendfile where it can, and otherwise through a piece buffer
 * the caller holds between calls.
 */
#include "net/http_wire.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/http_tls_stream.h"
#include "net/socket.h"

namespace tarvex {
namespace {

using TStep = THttpWire::TStep;
using TIo = THttpWire::TIo;

TStep Step(TIo io, size_t bytes = 0, int32_t code = 0) { return TStep{io, bytes, code}; }

// A failed system call on a non-blocking socket.
TStep SocketFailed(int error, TIo wouldBlock) {
  // EAGAIN and EWOULDBLOCK only mean the socket is not ready, so the caller is told which
  // readiness to wait for rather than given a failure.
  if (error == EAGAIN || error == EWOULDBLOCK) return Step(wouldBlock);
  return Step(TIo::Failed, 0, error);
}

}  // namespace

// A plain connection has no context, so it counts as established from the start and Handshake
// returns Done at once.
THttpWire::THttpWire(TFd fd, std::shared_ptr<const TTlsServerContext> tls)
    : fd_(std::move(fd)), tlsContext_(std::move(tls)), established_(tlsContext_ == nullptr) {}

// The session goes before its descriptor.
THttpWire::~THttpWire() { tls_.reset(); }

TStep THttpWire::Handshake() {
  if (established_) return Step(TIo::Done);
  if (!tls_) {
    // A port probe, or a client gone before its first byte, costs no
    // session; one is made once the client has sent something.
    char first = 0;
    // Peeking leaves the byte in the socket for the TLS session to read, and MSG_DONTWAIT keeps
    // the probe from waiting when nothing has come yet.
    const ssize_t n = ::recv(fd_.Get(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Step(TIo::Ended, 0, kSockErrPeerClosed);
    if (n < 0) return SocketFailed(errno, TIo::WantRead);
    tls_ = std::make_unique<TTlsHttpStream>(tlsContext_, fd_.Get());
  }
  const int32_t rc = tls_->AcceptStep();
  // Only a finished handshake (rc 0) marks the connection established; want-read or want-write
  // leaves it unset, so the caller repeats Handshake.
  if (rc == 0) established_ = true;
  return FromTls(rc, 0);
}

// A 0 keeps the byte count and the two want codes ask the caller to wait. A peer close becomes
// Ended, and any other code is Failed, with the code kept for ErrorText.
TStep THttpWire::FromTls(int32_t rc, size_t n) const {
  if (rc == 0) return Step(TIo::Done, n);
  if (rc == kTlsWantRead) return Step(TIo::WantRead);
  if (rc == kTlsWantWrite) return Step(TIo::WantWrite);
  if (rc == kSockErrPeerClosed) return Step(TIo::Ended, 0, rc);
  return Step(TIo::Failed, 0, rc);
}

std::string THttpWire::PeerName() const { return tls_ && established_ ? tls_->PeerName() : ""; }

// When there is no TLS session, the fault is put on the client. That covers a plain connection and
// a TLS client that left before sending a byte.
bool THttpWire::ClientFault() const { return !tls_ || tls_->ClientFault(); }

TStep THttpWire::Read(char* buf, size_t cap) {
  if (tls_) {
    size_t n = 0;
    const int32_t rc = tls_->Read(buf, cap, n);
    return FromTls(rc, n);
  }
  // Retries only on EINTR. An empty socket yields WantRead, and a zero-length recv means the peer
  // closed.
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), buf, cap, MSG_DONTWAIT);
    if (n > 0) return Step(TIo::Done, static_cast<size_t>(n));
    if (n == 0) return Step(TIo::Ended, 0, kSockErrPeerClosed);
    if (errno != EINTR) return SocketFailed(errno, TIo::WantRead);
  }
}

TStep THttpWire::Write(const char* data, size_t len, bool more) {
  if (tls_) {
    size_t n = 0;
    const int32_t rc = tls_->Write(data, len, n);
    return FromTls(rc, n);
  }
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a signal. A short write
    // still returns Done with the smaller count.
    const ssize_t n = ::send(fd_.Get(), data, len, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n >= 0) return Step(TIo::Done, static_cast<size_t>(n));
    if (errno != EINTR) return SocketFailed(errno, TIo::WantWrite);
  }
}

// Bytes is always 0 here because WriteFile already counted these file bytes when it read them. The
// piece is cleared once all of it is written.
TStep THttpWire::WritePiece(std::string& piece, size_t& pieceAt) {
  const TStep s = Write(piece.data() + pieceAt, piece.size() - pieceAt);
  if (s.Io == TIo::Done) {
    pieceAt += s.Bytes;
    if (pieceAt == piece.size()) {
      piece.clear();
      pieceAt = 0;
    }
  }
  return Step(s.Io, 0, s.Code);
}

// Bytes reports how much of the file went in this call.
TStep THttpWire::WriteFile(int file, int64_t& offset, int64_t left, std::string& piece, size_t& pieceAt,
                           size_t pieceSize) {
  // A piece left from an earlier call is flushed before more of the file is read, so file bytes go
  // out in order.
  if (!piece.empty()) return WritePiece(piece, pieceAt);
  if (!tls_ && !noSendfile_) {
    off_t at = offset;
    // At most 1 MiB goes out per call. sendfile advances at, which is copied back to offset only
    // when bytes went.
    const ssize_t n = ::sendfile(fd_.Get(), file, &at, static_cast<size_t>(std::min<int64_t>(left, 1 << 20)));
    if (n > 0) {
      offset = at;
      return Step(TIo::Done, static_cast<size_t>(n));
    }
    if (n == 0) return Step(TIo::Failed, 0, 0);  // the file shrank
    // A file that sendfile refuses switches this connection to the pread path for good. Returning
    // Done with 0 bytes makes the caller call again, and that call reads into piece.
    if (errno == EINVAL || errno == ENOSYS)
      noSendfile_ = true;
    else if (errno != EINTR)
      return SocketFailed(errno, TIo::WantWrite);
    return Step(TIo::Done, 0);
  }
  // Reads no more than pieceSize (at least 1) and no more than left. With left 10 and pieceSize
  // 4096, the piece is 10 bytes.
  piece.resize(static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(std::max<size_t>(pieceSize, 1)))));
  const ssize_t n = ::pread(file, piece.data(), piece.size(), offset);
  if (n <= 0) {
    piece.clear();
    if (n < 0 && errno == EINTR) return Step(TIo::Done, 0);
    return Step(TIo::Failed, 0, 0);  // shrank or unreadable: the answer ends short
  }
  piece.resize(static_cast<size_t>(n));
  pieceAt = 0;
  offset += n;
  const TStep s = WritePiece(piece, pieceAt);
  // Bytes is what was read from the file even if only part of it was written. A WantWrite becomes
  // Done so the caller advances its count; the rest of piece goes out on the next call.
  return Step(s.Io == TIo::Failed ? TIo::Failed : TIo::Done, static_cast<size_t>(n), s.Code);
}

bool THttpWire::NothingUnread() const {
  // A TLS connection always reports false. A plain one reports true only when a peek would block,
  // so pending data or a peer close (recv 0) both give false.
  if (Tls()) return false;
  char next = 0;
  const ssize_t n = ::recv(fd_.Get(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void THttpWire::EndOutput() {
  // On plain TCP, the write-side shutdown sends the end of stream while reading stays possible.
  if (tls_)
    tls_->EndOutput();
  else
    ::shutdown(fd_.Get(), SHUT_WR);
}

std::string THttpWire::ErrorText(int32_t code) const {
  return tls_ ? tls_->ErrorText(code) : TBlockSocket::ErrorText(code);
}

}  // namespace tarvex
