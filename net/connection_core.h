// The state a connection shares with its threads (internal to net/).
//
// TConnCore outlives the TConnection while any of its threads runs; the
// threads touch only the core and their own TOpening, never the TConnection,
// and call the owner's callbacks (copied into the opening) only through the
// core's gate, which the connection's destructor closes. Each Open() makes a new
// TOpening with a fresh socket; an ending thread acts on the connection only
// while its own opening is still the current one, so a thread of an earlier
// opening can never close or tear down a later one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/callback_gate.h"
#include "net/connection.h"
#include "net/socket.h"

namespace tarvex {

class TWorkerThread;
class TServerSubThread;

// What one Open() set up; shared by that opening's threads.
struct TOpening {
  std::shared_ptr<TBlockSocket> Socket;  // listening TCP socket, UDP socket or client socket
  std::string JoinedGroup;               // multicast group joined, empty when none
  std::string JoinedOn;                  // address of the interface that joined, empty: the default one
  int32_t MaxClients = 0;                // TCP servers
  // The owner's callbacks as Open() found them. Called from here, they stay
  // alive while they run even when the owner frees the connection inside.
  TConnectionOnEvent OnEvent;
  TConnectionOnData OnData;
};

class TConnCore : public std::enable_shared_from_this<TConnCore> {
 public:
  TConnCore(TConnection* owner, bool tcp, bool server);
  TConnCore(const TConnCore&) = delete;
  TConnCore& operator=(const TConnCore&) = delete;

  const bool IsTcp;
  const bool IsServer;

  // --- the owner link -----------------------------------------------------
  // False once the connection is being destroyed: the threads are detached.
  bool Attached() const { return !gate_.IsClosed(); }
  // Detaches every thread, waits for callbacks of other threads to return,
  // then closes the current opening. The connection's destructor.
  void Detach();

  // --- calls into the owner; nothing happens once detached. Any thread. ---
  void RaiseEvent(const TOpening& op, TConnectionEvent ev, int32_t id, const TSockAddr& addr);
  void DoData(const TOpening& op, int32_t id, const uint8_t* data, int32_t size, const TSockAddr& addr);
  // Stores code and text as the last error, then raises ceError.
  void DoError(const TOpening& op, int32_t code, int32_t id, const TSockAddr& addr);
  // ceJoined (id >= 0) or ceConnected (id < 0) with the remote address of
  // the opening's listening socket, on servers only.
  void NotifyJoined(const TOpening& op, int32_t id);

  // --- state; any thread --------------------------------------------------
  // An opening is current and its connect (if any) has completed.
  bool Active() const;
  // A TCP client's connect is under way: an opening is current, not active.
  bool Connecting() const;
  bool PeerKnown() const;
  int32_t LastErrorCode() const;
  std::string LastErrorText() const;
  void WriteSucceeded();  // LastErrorCode := 0
  int32_t ClientCount() const;
  int32_t ClientCapacity() const;
  int32_t LastClientId() const;
  std::shared_ptr<TOpening> Current() const;
  bool IsCurrent(const TOpening* op) const;
  // The current opening when the connection is Active (and PeerKnown, when
  // asked for), else null; one consistent reading for a send.
  std::shared_ptr<TOpening> Sendable(bool needPeer) const;
  // PeerKnown := v, but only while op is the current opening.
  void SetPeerKnownFor(const TOpening* op, bool v);

  // --- opening and closing ------------------------------------------------
  // Makes op the current opening with its thread (not yet started); false
  // when another opening is current. Resets LastClientId on servers.
  // connecting: the opening becomes active only at ConnectDone.
  bool Install(const std::shared_ptr<TOpening>& op, const std::shared_ptr<TWorkerThread>& thread,
               bool connecting = false);
  // The connect of op completed: the connection is active. False when op
  // is no longer the current opening.
  bool ConnectDone(const TOpening* op);
  // Closes the whole connection when op is still the current opening.
  void CloseIfCurrent(const TOpening* op);
  // index < 0: closes the current opening; else drops that client slot.
  void InternalDisconnect(int32_t index);
  // Start of Open(): PeerKnown := false unless an opening is current.
  // Returns false when one is (the connection is active).
  bool BeginOpen();

  // --- client table of a TCP server -------------------------------------
  enum class TAddResult { Added, Full, Closed };
  // Enters a new client thread for fd when op is current and the table has
  // room; the thread is in its slot before it starts. Started here. fd is
  // taken only when Added; otherwise the caller keeps it.
  TAddResult AddClient(const std::shared_ptr<TOpening>& op, TFd& fd);
  // Drops the slot of that client thread when it still holds it.
  void DropClient(const TServerSubThread* t);
  // Joined := true unless the thread was told to end.
  void MarkJoined(TServerSubThread* t);
  // Joined := false and the socket counts as gone: no send picks it again.
  void MarkSocketGone(TServerSubThread* t);
  // Joined clients with a socket, highest slot first, for sends (id < 0: all).
  struct TTarget {
    std::shared_ptr<TServerSubThread> Thread;
    std::shared_ptr<TBlockSocket> Socket;
  };
  std::vector<TTarget> Targets(const TOpening* op, int32_t id) const;

 private:
  // All of these under mutex_.
  void SetClientCountLocked(int32_t n);
  int32_t NextClientIdLocked();
  // Detaches the current opening from the state; the caller stops what it returns.
  struct TTorn {
    std::shared_ptr<TOpening> Opening;
    std::shared_ptr<TWorkerThread> Thread;
    std::vector<std::shared_ptr<TServerSubThread>> Clients;  // last slot first
  };
  TTorn TearDownLocked();
  std::shared_ptr<TServerSubThread> DropSlotLocked(int32_t index);
  static void Stop(TTorn& t);

  TConnection* const owner_;  // passed to callbacks; valid while gate_ is open
  TCallbackGate gate_;

  // Lock order: mutex_ before a socket's own locks; no callback and no
  // blocking socket call runs under mutex_ (sockets are shut down after it
  // is released).
  mutable std::mutex mutex_;
  std::shared_ptr<TOpening> opening_;           // current opening; null = closed
  std::shared_ptr<TWorkerThread> thread_;       // its server or client thread
  bool connecting_ = false;                     // the opening's connect is under way
  std::vector<std::shared_ptr<TServerSubThread>> clients_;  // length = capacity
  int32_t clientCount_ = 0;
  int32_t lastClientId_ = 0;
  bool peerKnown_ = false;
  int32_t lastErrorCode_ = 0;
  std::string lastErrorText_;
};

}  // namespace tarvex
