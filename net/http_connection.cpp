#include "net/http_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/http_job.h"
#include "net/http_request.h"
#include "net/http_room.h"
#include "net/http_tls_stream.h"
#include "net/socket.h"

namespace tarvex {
namespace {

const char kTlsFailed[] = "Error while accepting SSL connection: ";
const char kSocketError[] = "socket error: ";
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// The most read at a time, and the most read in one turn before the other
// connections get theirs.
constexpr size_t kReadPiece = 16 * 1024;
constexpr size_t kTurnBytes = 256 * 1024;
// After the answer, how long what the client still sends is read and
// dropped, so that its unread bytes do not reset the answer away.
constexpr int64_t kLingerMs = 2000;

using TIo = THttpWire::TIo;

}  // namespace

THttpConnection::THttpConnection(TFd fd, int64_t nowMs, std::shared_ptr<const TTlsServerContext> tls,
                                 THttpRoom& room, const THttpLimits& limits)
    : wire_(std::move(fd), std::move(tls)), room_(room), limits_(limits), acceptMs_(nowMs), lastDataMs_(nowMs) {}

THttpConnection::~THttpConnection() { room_.Give(held_); }

THttpConnection::TResult THttpConnection::Advance(int64_t now) {
  switch (phase_) {
    case TPhase::Handshake: {
      const THttpWire::TStep s = wire_.Handshake();
      if (s.Io == TIo::WantRead || s.Io == TIo::WantWrite) return TResult::Waiting;
      if (s.Io != TIo::Done) {
        // Only our own layer's failures replace the server; a client that
        // closed, reset or refused our certificate does not.
        const bool ours = s.Code == kTlsErrProtocol && !wire_.ClientFault();
        return Fail(kTlsFailed + wire_.ErrorText(s.Code), ours);
      }
      phase_ = TPhase::Head;
      lastDataMs_ = now;
      [[fallthrough]];
    }
    case TPhase::Head:
      return AdvanceHead(now);
    case TPhase::Body:
      return AdvanceBody(now);
    case TPhase::Handling:
      return TResult::Waiting;
    case TPhase::Answer:
      return AdvanceAnswer(now);
    case TPhase::Closing:
      return Linger();
  }
  return TResult::Waiting;
}

THttpConnection::TResult THttpConnection::ReadFailed(const THttpWire::TStep& step) {
  return Fail(kSocketError + wire_.ErrorText(step.Code));
}

// Each read is room taken: with none left, the head waits (its bound runs on).
THttpConnection::TResult THttpConnection::AdvanceHead(int64_t now) {
  for (size_t turn = 0;;) {
    if (room_.Full()) return TResult::NeedsRoom;
    if (turn >= kTurnBytes) return TResult::Again;
    const size_t old = buf_.size();
    buf_.resize(old + kReadPiece);
    const THttpWire::TStep s = wire_.Read(buf_.data() + old, kReadPiece);
    buf_.resize(old + s.Bytes);
    if (s.Io == TIo::WantRead || s.Io == TIo::WantWrite) return TResult::Waiting;
    if (s.Io != TIo::Done) return ReadFailed(s);
    room_.Take(static_cast<int64_t>(s.Bytes));
    held_ += static_cast<int64_t>(s.Bytes);
    turn += s.Bytes;
    lastDataMs_ = now;
    // The head is looked at again only once a line has ended or one has
    // grown past the longest a line may be.
    const void* nl = ::memrchr(buf_.data() + old, '\n', s.Bytes);
    if (nl == nullptr && buf_.size() - newlineSeen_ <= limits_.MaxLine + 1) continue;
    if (nl != nullptr) newlineSeen_ = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
    head_ = ScanHttpHead(buf_, limits_);
    if (head_.Complete) return HeadComplete(now);
  }
}

// A body is admitted by its declared length, or waits unread for room.
THttpConnection::TResult THttpConnection::HeadComplete(int64_t now) {
  phase_ = TPhase::Body;
  const int64_t whole = static_cast<int64_t>(head_.End) + head_.BodyLength;
  if (head_.BodyLength == 0 || static_cast<int64_t>(buf_.size()) >= whole) return Complete();
  if (!room_.TryTake(whole - held_)) return TResult::NeedsRoom;
  held_ = whole;
  admittedMs_ = now;
  lastDataMs_ = now;
  bodyRead_ = static_cast<int64_t>(buf_.size() - head_.End);
  if (head_.ExpectContinue) out_ = kContinue;
  return AdvanceBody(now);
}

THttpConnection::TResult THttpConnection::AdvanceBody(int64_t now) {
  if (admittedMs_ == 0) return HeadComplete(now);
  if (outAt_ < out_.size()) {
    const THttpWire::TStep s = wire_.Write(out_.data() + outAt_, out_.size() - outAt_);
    if (s.Io == TIo::Failed || s.Io == TIo::Ended) return ReadFailed(s);
    if (s.Io == TIo::Done) outAt_ += s.Bytes;
  }
  const size_t whole = head_.End + static_cast<size_t>(head_.BodyLength);
  for (size_t turn = 0; buf_.size() < whole;) {
    if (turn >= kTurnBytes) return TResult::Again;
    const size_t old = buf_.size();
    const size_t want = std::min(kReadPiece, whole - old);
    buf_.resize(old + want);
    const THttpWire::TStep s = wire_.Read(buf_.data() + old, want);
    buf_.resize(old + s.Bytes);
    if (s.Io == TIo::WantRead || s.Io == TIo::WantWrite) return TResult::Waiting;
    if (s.Io != TIo::Done) return ReadFailed(s);
    turn += s.Bytes;
    lastDataMs_ = now;
    CountBodyBytes(now, s.Bytes);
  }
  // A 100 Continue not yet out whole goes first: the answer must not cut
  // into it, nor write over a TLS write that waits to be retried.
  if (outAt_ < out_.size()) return TResult::Waiting;
  return Complete();
}

// Only the request's own bytes go to the handler.
THttpConnection::TResult THttpConnection::Complete() {
  buf_.resize(std::min(buf_.size(), head_.End + static_cast<size_t>(head_.BodyLength)));
  out_.clear();
  outAt_ = 0;
  phase_ = TPhase::Handling;
  return TResult::Complete;
}

void THttpConnection::CountBodyBytes(int64_t now, size_t n) {
  bodyRead_ += static_cast<int64_t>(n);
  const int64_t slotMs = std::max<int64_t>(limits_.SlowWindowMs / static_cast<int64_t>(buckets_.size()), 1);
  const int64_t slot = now / slotMs;
  auto& b = buckets_[static_cast<size_t>(slot) % buckets_.size()];
  if (b.first != slot) b = {slot, 0};
  b.second += static_cast<int64_t>(n);
}

int64_t THttpConnection::RecentBodyBytes(int64_t now) const {
  const int64_t slotMs = std::max<int64_t>(limits_.SlowWindowMs / static_cast<int64_t>(buckets_.size()), 1);
  const int64_t first = now / slotMs - static_cast<int64_t>(buckets_.size()) + 1;
  int64_t sum = 0;
  for (const auto& [slot, bytes] : buckets_)
    if (slot >= first) sum += bytes;
  return sum;
}

std::shared_ptr<THttpJob> THttpConnection::TakeJob() {
  auto job = std::make_shared<THttpJob>();
  job->Request = std::move(buf_);
  job->PeerName = wire_.PeerName();
  buf_.clear();
  buf_.shrink_to_fit();
  return job;
}

void THttpConnection::Answer(THttpJob& job, int64_t now) {
  file_ = std::move(job.File);
  fileLeft_ = file_.Valid() ? job.FileSize : 0;
  StartAnswer(std::move(job.Answer), now);
}

void THttpConnection::AnswerUnavailable(int64_t now) {
  file_.Reset();
  fileLeft_ = 0;
  StartAnswer(HttpUnavailableAnswer(head_.WithHeaders), now);
}

// The request's bytes are no longer held once its answer is made.
void THttpConnection::StartAnswer(std::string bytes, int64_t now) {
  room_.Give(held_);
  held_ = 0;
  buf_.clear();
  buf_.shrink_to_fit();
  out_ = std::move(bytes);
  outAt_ = 0;
  lastDataMs_ = now;
  phase_ = TPhase::Answer;
}

THttpConnection::TResult THttpConnection::AdvanceAnswer(int64_t now) {
  for (;;) {
    THttpWire::TStep s;
    if (outAt_ < out_.size()) {
      s = wire_.Write(out_.data() + outAt_, out_.size() - outAt_, fileLeft_ > 0);
      if (s.Io == TIo::Done) outAt_ += s.Bytes;
    } else if (fileLeft_ > 0 || !piece_.empty()) {
      s = wire_.WriteFile(file_.Get(), fileAt_, fileLeft_, piece_, pieceAt_, limits_.FilePieceSize);
      if (s.Io == TIo::Done) fileLeft_ -= static_cast<int64_t>(s.Bytes);
    } else {
      break;
    }
    if (s.Io == TIo::WantRead || s.Io == TIo::WantWrite) return TResult::Waiting;
    // A client that went away before taking anything is told, as a failed
    // send of the head always was; a short file answer or a client gone
    // half-way through the body just ends.
    if (s.Io != TIo::Done) {
      if (written_ == 0 && s.Code != 0) return Fail(kSocketError + wire_.ErrorText(s.Code));
      break;
    }
    if (s.Bytes > 0) lastDataMs_ = now;
    written_ += static_cast<int64_t>(s.Bytes);
  }
  out_.clear();
  out_.shrink_to_fit();
  piece_.clear();
  piece_.shrink_to_fit();
  file_.Reset();
  // With the request read whole and nothing more come, no byte of the
  // client's can reset the answer away: the close itself ends it. Else the
  // client's further bytes are read and dropped for a while first.
  if (head_.Whole && wire_.NothingUnread()) return TResult::Done;
  wire_.EndOutput();
  phase_ = TPhase::Closing;
  lingerUntilMs_ = now + kLingerMs;
  return Linger();
}

THttpConnection::TResult THttpConnection::Linger() {
  char drop[4096];
  for (;;) {
    const ssize_t n = ::recv(wire_.Fd(), drop, sizeof drop, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TResult::Waiting;
    return TResult::Done;
  }
}

void THttpConnection::ResetOnClose() {
  const linger reset{1, 0};
  ::setsockopt(wire_.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

int64_t THttpConnection::DeadlineMs() const {
  const int64_t quiet = lastDataMs_ + limits_.ReadTimeoutMs;
  switch (phase_) {
    case TPhase::Handshake:
    case TPhase::Head:
      return std::min(acceptMs_ + limits_.HeaderDeadlineMs, quiet);
    case TPhase::Body:
      // Unadmitted, its clocks stand still; admitted, its time grows with
      // what came, never with what it declared.
      if (admittedMs_ == 0) return INT64_MAX;
      return std::min(quiet, limits_.BodyDeadlineMs(admittedMs_, bodyRead_));
    case TPhase::Handling:
      return INT64_MAX;
    case TPhase::Answer:
      return quiet;
    case TPhase::Closing:
      return lingerUntilMs_;
  }
  return INT64_MAX;
}

void THttpConnection::TimedOut() {
  if (phase_ == TPhase::Closing) return;
  // An answer the client stopped taking is reset, not left to the kernel
  // to trickle out after the close.
  if (phase_ == TPhase::Answer) ResetOnClose();
  Fail((phase_ == TPhase::Handshake ? kTlsFailed : kSocketError) + TBlockSocket::ErrorText(kSockErrTimedOut));
}

// A TLS client cut off mid-request sees our close, not a broken session.
THttpConnection::TResult THttpConnection::Fail(const std::string& line, bool tlsFailure) {
  failure_ = line;
  tlsFailure_ = tlsFailure;
  if (phase_ == TPhase::Head || phase_ == TPhase::Body) wire_.EndOutput();
  return TResult::Failed;
}

}  // namespace tarvex
