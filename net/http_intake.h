// The connections of one HTTP listening socket until each has a handler:
// it accepts them, watches those whose request header has not arrived
// whole (net/http_pending.h) in one epoll set with the listening socket,
// closes them at their bounds, and keeps those whose header has arrived
// until the daemon has a handler free for them. Idle clients thus cost
// descriptors, not threads: at most THttpLimits::MaxWaiting wait here,
// beyond it the oldest still waiting for its header is closed.
//
// Shared, like the listening socket, by the daemon that serves it and the
// daemons that replace it, so that a replacement takes over the waiting
// connections too. One daemon thread at a time serves it, each in its turn
// (TServing); the methods not marked otherwise belong to that thread.
//
// Lock order: turns_ is taken alone, for a moment (a daemon thread waits on
// it for its turn); the turn, not a lock, keeps a daemon serving alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/unique_fd.h"
#include "net/http_listen_socket.h"
#include "net/http_pending.h"
#include "net/http_types.h"

namespace tarvex {

class TTlsServerContext;

class THttpIntake {
 public:
  // A connection whose request header has arrived, for a handler.
  struct TReady {
    TFd Fd;
    std::unique_ptr<THttpStream> Stream;  // over TLS: the established session
    int64_t AcceptMs = 0;                 // MonotonicMs() based
    int64_t ReadyMs = 0;                  // when its header had arrived
  };
  // A line for the owner; tlsFailure: a failed TLS handshake, which the
  // owner answers by replacing the daemon.
  using TReport = std::function<void(const std::string& line, bool tlsFailure)>;

  THttpIntake(std::shared_ptr<THttpListenSocket> sock, const THttpLimits& limits);
  ~THttpIntake();
  THttpIntake(const THttpIntake&) = delete;
  THttpIntake& operator=(const THttpIntake&) = delete;

  // One daemon's turn to serve, in the order the owner made the daemons:
  // it comes once the turn before it has ended (served or given up).
  class TTurn {
   private:
    friend class THttpIntake;
    std::shared_ptr<TTurn> before_;  // until this turn has come
    bool ended_ = false;
  };
  // The turn after the last one handed out. Owner thread.
  std::shared_ptr<TTurn> NextTurn();
  // Ends a turn that will not serve (its daemon never ran). Any thread.
  void EndTurn(const std::shared_ptr<TTurn>& turn);

  // Held by the daemon thread that serves, from before it binds to the end
  // of its accept loop; waits until the turn before has ended. wakeFd (an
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
  // One wait of at most ms (less when a connection's bound comes first):
  // accepts waiting connections (new ones speak TLS with tls when it is
  // given), advances those that sent something, closes those past their
  // bounds and reports what failed.
  void Serve(int ms, const std::shared_ptr<const TTlsServerContext>& tls, const TReport& report);
  // The oldest connection whose header has arrived; false when none.
  bool TakeReady(TReady& ready);
  bool HasReady() const { return !ready_.empty(); }
  // Closes every connection that still waits: the server ends for good.
  void CloseAll();
  // Connections waiting here, for their header or for a handler. Any thread.
  size_t Waiting() const { return waiting_.load(); }

 private:
  struct TSlot {
    std::unique_ptr<THttpPendingConnection> Conn;
    std::list<TSlot>::iterator Self;
  };

  void ArmListener(int64_t now);
  void AcceptWaiting(int64_t now, const std::shared_ptr<const TTlsServerContext>& tls, const TReport& report);
  void AcceptFailed(int error, int64_t now, const TReport& report);
  void Advance(TSlot& slot, uint32_t events, const TReport& report);
  void Sweep(int64_t now, const TReport& report);
  void Drop(std::list<TSlot>::iterator at);
  void Counted();

  const std::shared_ptr<THttpListenSocket> sock_;
  const THttpLimits limits_;
  TFd epoll_;
  std::mutex turns_;  // guards the turns; see the lock order above
  std::condition_variable turnEnded_;
  std::shared_ptr<TTurn> lastTurn_;
  std::list<TSlot> pending_;  // in the order of their accept
  std::deque<TReady> ready_;  // in the order their headers arrived
  std::atomic<size_t> waiting_{0};
  std::string scratch_;  // the plain peeks' room
  uint32_t listenerEvents_ = 0;
  bool listenerAdded_ = false;
  int64_t pausedUntilMs_ = 0;  // out of descriptors: no accept until then
  int64_t nextSweepMs_ = INT64_MAX;
  int64_t lastSweepMs_ = 0;
  bool outOfDescriptors_ = false;  // said once until an accept succeeds
  bool full_ = false;              // said once until half of the room is free
};

}  // namespace tarvex
