// Every connection of one HTTP listening socket, on the thread of the server
// that serves it (thread model: net/http_daemon.h). One epoll set watches
// the listening socket, the connections (edge-triggered, both directions),
// the handlers' answers and the server's wake descriptor. It accepts,
// moves every byte of every request and answer (net/http_connection.h),
// hands each request that has arrived whole to the handler pool, writes
// each answer, and holds the bounds:
// - at most THttpLimits::MaxWaiting connections, beyond it the oldest
//   still reading its head is closed, or with none the one that waited
//   longest for room;
// - THttpLimits::MaxRequestBytes of requests: a body is admitted by its
//   declared length; those that do not fit wait unread, in the order they
//   came, and are resumed from that list as room frees (never by an epoll
//   event); while any waits, the slowest admitted body is cut when it
//   brought less than the minimum rate over the last window;
// - the time bounds of each connection (DeadlineMs).
//
// Shared, like the listening socket and the handler pool, by the server
// that serves it and the servers that replace it, so that a replacement
// takes over every connection. One server thread at a time serves it, each
// in its turn (TServing); the methods not marked otherwise belong to that
// thread.
//
// Lock order: turns_ is taken alone, for a moment (a server thread waits on
// it for its turn); the turn, not a lock, keeps a server serving alone. The
// pool's and the completions' locks are taken alone as well.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/unique_fd.h"
#include "net/http_connection.h"
#include "net/http_handler_pool.h"
#include "net/http_job.h"
#include "net/http_listen_socket.h"
#include "net/http_room.h"
#include "net/http_types.h"

namespace tarvex {

class TTlsServerContext;

class THttpIntake {
 public:
  // A line for the owner; tlsFailure: a failure of our own TLS layer,
  // which the owner answers by replacing the server.
  using TReport = std::function<void(const std::string& line, bool tlsFailure)>;
  // Makes the answer of one request; runs on a handler thread.
  using THandle = std::function<void(THttpJob& job)>;

  THttpIntake(std::shared_ptr<THttpListenSocket> sock, const THttpLimits& limits);
  ~THttpIntake();
  THttpIntake(const THttpIntake&) = delete;
  THttpIntake& operator=(const THttpIntake&) = delete;

  // One server's turn to serve, in the order the owner made the servers:
  // it comes once the turn before it has ended (served or given up).
  class TTurn {
   private:
    friend class THttpIntake;
    std::shared_ptr<TTurn> before_;  // until this turn has come
    bool ended_ = false;
  };
  // The turn after the last one handed out. Owner thread.
  std::shared_ptr<TTurn> NextTurn();
  // Ends a turn that will not serve (its server never ran). Any thread.
  void EndTurn(const std::shared_ptr<TTurn>& turn);

  // Held by the server thread that serves, from before it binds to the end
  // of its loop; waits until the turn before has ended. wakeFd (an
  // eventfd) ends every wait of Serve at once when signalled.
  class TServing {
   public:
    TServing(THttpIntake& intake, std::shared_ptr<TTurn> turn, int wakeFd);
    ~TServing();
    TServing(const TServing&) = delete;
    TServing& operator=(const TServing&) = delete;

   private:
    THttpIntake& intake_;
    const std::shared_ptr<TTurn> turn_;
    const int wakeFd_;
  };

  // The epoll set could be made.
  bool Usable() const { return epoll_.Valid(); }
  // One wait of at most ms (less when a bound comes first) and what
  // follows it: new connections speak TLS with tls when it is given;
  // requests go to handlers that run handle.
  void Serve(int ms, const std::shared_ptr<const TTlsServerContext>& tls, const TReport& report,
             const THandle& handle);
  // The server ends for good: connections waiting in the listen backlog
  // are taken, every complete request not begun by a handler is answered
  // 503 (nothing of it relayed), every connection still reading is closed;
  // the answers are written until untilMs (MonotonicMs() based), then
  // every connection is closed and the handlers are ended.
  void Shutdown(int64_t untilMs, const std::shared_ptr<const TTlsServerContext>& tls, const TReport& report);
  // Connections held, whatever each is doing. Any thread.
  size_t Waiting() const { return waiting_.load(); }
  // Handlers busy with a request. Any thread.
  int32_t BusyHandlers() const { return pool_.Busy(); }

 private:
  struct TSlot {
    std::unique_ptr<THttpConnection> Conn;
    std::list<TSlot>::iterator Self;
    std::list<TSlot*>::iterator RoomAt, AgainAt;
    bool InRoomLine = false, InAgain = false;
    std::shared_ptr<THttpJob> Job;  // with a handler
  };
  using TResult = THttpConnection::TResult;
  // epoll tags besides the connections' slots (never at these addresses).
  static constexpr uint64_t kListenerTag = 1, kWakeTag = 2, kAnswersTag = 3;
  // The bounds are looked at no more often than this, whatever the count
  // of connections.
  static constexpr int64_t kSweepEveryMs = 100;

  void ArmListener(int64_t now);
  void AcceptWaiting(int64_t now, const std::shared_ptr<const TTlsServerContext>& tls, const TReport& report,
                     bool all);
  void AcceptFailed(int error, int64_t now, const TReport& report);
  void Step(TSlot& slot, int64_t now, const TReport& report);
  void Apply(TSlot& slot, TResult result, int64_t now, const TReport& report);
  void Submit(TSlot& slot, int64_t now, const TReport& report);
  // 503, nothing of the request handed on.
  void AnswerUnavailable(TSlot& slot, int64_t now, const TReport& report);
  void TakeAnswers(int64_t now, const TReport& report);
  void RunAgain(int64_t now, const TReport& report);
  void ServeRoomLine(int64_t now, const TReport& report);
  void Sweep(int64_t now, const TReport& report);
  void CutSlowestBody(int64_t now, const TReport& report);
  // At its deadline, or by the slow-body rule; with its line.
  void Cut(TSlot& slot, const TReport& report);
  bool CloseOldestReadingHead(TSlot& fresh);
  void Drop(TSlot& slot);
  void CloseAll();
  void Counted();

  const std::shared_ptr<THttpListenSocket> sock_;
  const THttpLimits limits_;
  TFd epoll_;
  std::mutex turns_;  // guards the turns; see the lock order above
  std::condition_variable turnEnded_;
  std::shared_ptr<TTurn> lastTurn_;
  THttpRoom room_;
  THttpHandlerPool pool_;
  const std::shared_ptr<THttpCompletions> completions_;
  THandle handle_;  // the serving server's
  int wakeFd_ = -1;  // the serving server's wake descriptor, while watched
  std::list<TSlot> conns_;      // in the order of their accept
  std::list<TSlot*> roomLine_;  // waiting for room, in the order they came
  std::list<TSlot*> again_;     // more to do without an event
  std::atomic<size_t> waiting_{0};
  uint32_t listenerEvents_ = 0;
  bool listenerAdded_ = false;
  int64_t pausedUntilMs_ = 0;  // out of descriptors: no accept until then
  int64_t nextSweepMs_ = INT64_MAX;
  int64_t lastSweepMs_ = 0;
  bool roomFreed_ = false;
  bool shuttingDown_ = false;
  bool outOfDescriptors_ = false;  // said once until an accept succeeds
  bool full_ = false;              // said once until half of the room is free
  bool roomSaid_ = false;          // said once until no request waits for room
};

}  // namespace tarvex
