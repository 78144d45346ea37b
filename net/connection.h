// TConnection: one UDP or TCP endpoint, server or client, whose received
// blocks and changes of state reach the owner through two callbacks.
//
// The owner constructs a TTCPServer, TUDPServer or TClient, sets addresses
// and options, assigns OnEvent/OnData and calls Open(), all on its own thread
// (the "owner thread"). The callbacks then run on the connection's threads,
// except the events of Open() and of a failed send, which run on the thread
// that opens or sends. Sends may come from any owner thread. A connection
// that dropped is opened again with Open(), as often as needed.
//
// Destroying the connection returns at once: its threads are told to end,
// their sockets are shut down so that no wait holds them, and no callback
// runs after the destructor returned. The destructor waits only for
// callbacks that are running on other threads at that moment, so it must
// not be called while holding a lock that those callbacks take. Called
// from inside one of the connection's own callbacks, it does not wait for
// that callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/socket.h"

namespace tarvex {

class TConnCore;

enum TConnectionEvent : int32_t {
  ceConnected = 0,
  ceDisconnected = 1,
  ceError = 2,
  ceJoined = 3,
  ceLeft = 4,
  ceListening = 5,
  ceNewSocket = 6,
  ceAuthOK = 7,
  ceAuthFail = 8,
  ceDebug = 9,
  ceExitCode = 10,
};

class TConnection;

// What became of one send, judged by that send alone (never by an error an
// earlier receive or a client that left may have left behind).
enum class TSendResult {
  Written,  // the bytes were written (a TCP server: to at least one joined client)
  NoPeer,   // open, with nobody to send to: a server before its first client or datagram
  NotOpen,  // closed, or still opening: nothing was written
  Failed,   // the write failed: ceError was raised
};

// (connection, event, client ID or -1, remote IPv4 with the first octet most
// significant, remote port). The code and text of a ceError stand in the
// connection's LastErrorCode()/LastErrorText().
using TConnectionOnEvent =
    std::function<void(TConnection* sender, TConnectionEvent event, int32_t id, uint32_t remoteIp,
                       int32_t remotePort)>;
// (connection, bytes valid for the call only, their count >= 1, client ID or
// -1, remote IPv4, remote port).
using TConnectionOnData = std::function<void(TConnection* sender, const uint8_t* data, int32_t size,
                                             int32_t id, uint32_t remoteIp, int32_t remotePort)>;

// n for 0..2, else the smallest power of two not below n; a negative n
// gives the negated result for its absolute value.
int64_t RoundUpPow2(int32_t n);

class TConnection {
 public:
  virtual ~TConnection();
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  // Set-up, owner thread, before Open(). TCP server: address to listen on
  // when Bind is set; client: remote host. Port: decimal port to listen on
  // (server) or to reach (client), "0" for any free one.
  std::string Host;
  std::string Port;
  // Callbacks, may stay empty. Each Open() takes a copy that the threads of
  // that opening call; assign them before Open().
  TConnectionOnEvent OnEvent;
  TConnectionOnData OnData;

  // Set-up, owner thread, before Open().
  void SetBind(bool v) { bind_ = v; }
  void SetBindIp(const std::string& v) { bindIp_ = v; }
  void SetBindPort(const std::string& v) { bindPort_ = v; }
  void SetMcast(bool v) { mcast_ = v; }
  void SetMcastIp(const std::string& v) { mcastIp_ = v; }
  // Takes effect on UDP connections only; a TCP client keeps true.
  void SetStopOnError(bool v);

  bool Bind() const { return bind_; }
  const std::string& BindIp() const { return bindIp_; }
  const std::string& BindPort() const { return bindPort_; }
  bool Mcast() const { return mcast_; }
  const std::string& McastIp() const { return mcastIp_; }
  bool StopOnError() const { return stopOnError_; }
  bool IsTcp() const { return isTcp_; }
  bool IsUdp() const { return !isTcp_; }
  bool IsServer() const { return isServer_; }
  bool IsClient() const { return !isServer_; }

  // Binds, listens or connects by kind, starts the connection's thread and
  // raises ceListening or ceConnected. False when already open (nothing
  // happens) or when it fails (ceError, the connection stays closed;
  // FailedStep() and LastErrorCode() tell what and why). Owner thread.
  bool Open();
  // What the last failed Open() tried, with its address: "bind to
  // 127.0.0.1:12345", "listen on …", "join group 224.0.0.1", "connect to
  // host:port", "start its thread"; "" when none failed. Owner thread.
  const std::string& FailedStep() const { return failedStep_; }
  // Closes an open connection; its threads end at once. Owner thread.
  void Deactivate();
  // True: Open() (result dropped); false: Deactivate(). Owner thread.
  void SetActive(bool v);
  // Drops the accepted TCP client in that slot (index < 0: closes all). Any thread.
  void Disconnect(int32_t index);

  // State; any thread.
  bool Active() const;
  bool PeerKnown() const;
  // The last socket error; every successful write sets 0. An owner reads it
  // right after its own send to learn whether the send failed.
  int32_t LastErrorCode() const;
  std::string LastErrorText() const;
  int32_t ClientCount() const;
  int32_t ClientCapacity() const;
  int32_t LastClientId() const;
  // Local address of the open connection's socket ("0.0.0.0" and 0 when closed).
  std::string GetLocalIp() const;
  int32_t GetLocalPort() const;

  // Sends one block the way the kind answers: a UDP server to the sender of
  // the last datagram, a TCP server to every joined client, a client to its
  // peer. Any owner thread.
  virtual TSendResult Send(const void* buffer, int32_t length) = 0;

  static std::string EventToText(TConnectionEvent event);

 protected:
  TConnection(bool tcp, bool server, std::string host, std::string port);
  // Shared with the threads; lives until the last of them ended.
  const std::shared_ptr<TConnCore> core_;

 private:
  bool OpenServer(const std::shared_ptr<TConnCore>& core);
  bool OpenClient(const std::shared_ptr<TConnCore>& core);

  const bool isTcp_;
  const bool isServer_;
  bool bind_ = false;
  std::string bindIp_;
  std::string bindPort_;
  bool mcast_ = false;
  std::string mcastIp_;
  bool stopOnError_;
  std::string failedStep_;  // owner thread
};

// A TCP or UDP server.
class TServer : public TConnection {
 public:
  // The most accepted TCP clients served at once; Open() takes the value.
  int32_t MaxClients = 100;

 protected:
  TServer(bool tcp, std::string host, std::string port);
};

}  // namespace tarvex
