// One accepted HTTP connection, from its accept to its close, driven by the
// server's thread without ever blocking: the TLS handshake, the request
// head, the body (admitted against the server's request bytes first), the
// hand-over of the whole request to a handler, the answer, and, where the
// client may still be sending, a short lingering close so that it reads the
// answer before the close.
//
// What it costs at each step: a descriptor (and, once a TLS client has
// sent something, a TLS session); then the bytes that have arrived, in a
// buffer grown as they come; with a handler, its request; while the answer
// goes out, its bytes (a file answer only a piece, over TLS).
//
// Belongs to the server's thread (net/http_intake.h); a handler sees only
// the job it is given.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/unique_fd.h"
#include "net/http_framing.h"
#include "net/http_types.h"
#include "net/http_wire.h"

namespace tarvex {

class THttpRoom;
struct THttpJob;
class TTlsServerContext;

class THttpConnection {
 public:
  enum class TPhase { Handshake, Head, Body, Handling, Answer, Closing };
  enum class TResult {
    Waiting,    // for the client
    Again,      // more to read now: advance again soon, without an event
    NeedsRoom,  // its head or body waits for room in the request bytes
    Complete,   // the request is whole: TakeJob
    Done,       // answered (or ended without an answer) and closed
    Failed,     // FailureLine() says why; to be closed
  };

  THttpConnection(TFd fd, int64_t nowMs, std::shared_ptr<const TTlsServerContext> tls, THttpRoom& room,
                  const THttpLimits& limits);
  // Gives its bytes back to the room.
  ~THttpConnection();
  THttpConnection(const THttpConnection&) = delete;
  THttpConnection& operator=(const THttpConnection&) = delete;

  // Goes as far as it can without waiting. now: MonotonicMs().
  TResult Advance(int64_t now);
  // The request for a handler; the connection waits for its answer.
  std::shared_ptr<THttpJob> TakeJob();
  // The handler's answer, or none (the connection is then just closed).
  void Answer(THttpJob& job, int64_t now);
  // 503, nothing of the request relayed: the server ends.
  void AnswerUnavailable(int64_t now);
  // When it must be cut if still where it is (INT64_MAX: no bound).
  int64_t DeadlineMs() const;
  // Cut at its deadline or by the slow-body rule: FailureLine() says so
  // (nothing said for a connection that only lingered).
  void TimedOut();

  // The close that follows resets the connection: the client learns that
  // its request was not taken, rather than seeing a clean end.
  void ResetOnClose();

  TPhase Phase() const { return phase_; }
  // Still reading its request, whatever it waits for.
  bool Reading() const { return phase_ < TPhase::Handling; }
  int Fd() const { return wire_.Fd(); }
  // Still reading its head (or shaking hands): the first closed when the
  // server holds too many connections.
  bool ReadingHead() const { return phase_ == TPhase::Handshake || phase_ == TPhase::Head; }
  // A body admitted and being read: since when (0: none), and what it
  // brought within the last window.
  int64_t BodyAdmittedMs() const { return phase_ == TPhase::Body ? admittedMs_ : 0; }
  int64_t RecentBodyBytes(int64_t now) const;

  const std::string& FailureLine() const { return failure_; }
  // The failure is one of our own TLS layer, which the owner answers by
  // replacing the server.
  bool TlsFailure() const { return tlsFailure_; }

 private:
  TResult AdvanceHead(int64_t now);
  TResult HeadComplete(int64_t now);
  TResult AdvanceBody(int64_t now);
  TResult AdvanceAnswer(int64_t now);
  TResult Linger();
  TResult Complete();
  TResult Fail(const std::string& line, bool tlsFailure = false);
  TResult ReadFailed(const THttpWire::TStep& step);
  void CountBodyBytes(int64_t now, size_t n);
  void StartAnswer(std::string bytes, int64_t now);

  THttpWire wire_;
  THttpRoom& room_;
  const THttpLimits& limits_;
  const int64_t acceptMs_;
  TPhase phase_ = TPhase::Handshake;
  int64_t lastDataMs_;        // the last byte read, or taken by the client
  std::string buf_;           // the request as it arrived
  size_t newlineSeen_ = 0;    // where the last line end found so far ends
  int64_t held_ = 0;          // bytes of the room this connection holds
  THttpHead head_;
  int64_t admittedMs_ = 0;    // its body's admission (0: not yet)
  int64_t bodyRead_ = 0;
  std::array<std::pair<int64_t, int64_t>, 10> buckets_{};  // (slot, bytes) of the last window
  std::string out_;           // what goes to the client next
  size_t outAt_ = 0;
  int64_t written_ = 0;
  TFd file_;
  int64_t fileAt_ = 0, fileLeft_ = 0;
  std::string piece_;
  size_t pieceAt_ = 0;
  int64_t lingerUntilMs_ = 0;
  std::string failure_;
  bool tlsFailure_ = false;
};

}  // namespace tarvex
