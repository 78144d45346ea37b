// The threads that do all the waiting of a connection (internal to net/).
//
// TClientThread is a client's receive loop (a TCP client's connect first),
// TServerThread a TCP server's accept loop or a UDP server's receive loop,
// TServerSubThread the receive loop of one accepted TCP client. Each runs at normal priority with a
// 4 MiB stack, holds the connection's core and its own opening by
// shared_ptr, frees itself when it ends and is stopped by its terminate flag
// together with a shutdown of its socket. Create() makes a thread without
// starting it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/worker_thread.h"
#include "net/connection_core.h"

namespace tarvex {

class TClientThread : public TWorkerThread {
 public:
  // Where a TCP client's thread connects before it receives.
  struct TConnectTo {
    std::string Host;
    std::string Port;
  };
  // connectTo: the thread first connects (bounded by the socket's time-out)
  // and makes the opening active, or reports the failure and closes it.
  static std::shared_ptr<TClientThread> Create(std::shared_ptr<TConnCore> core,
                                               std::shared_ptr<TOpening> op, bool stopOnError,
                                               std::optional<TConnectTo> connectTo = std::nullopt);

 protected:
  void Execute() override;

 private:
  friend class TWorkerThread;
  TClientThread(std::shared_ptr<TConnCore> core, std::shared_ptr<TOpening> op, bool stopOnError,
                std::optional<TConnectTo> connectTo);
  // The connect: true when the connection is open and the loop may run.
  bool Connect();
  const std::shared_ptr<TConnCore> core_;
  const std::shared_ptr<TOpening> op_;
  const bool stopOnError_;  // the loop ends at the first receive error other than a time-out
  const std::optional<TConnectTo> connectTo_;
};

class TServerThread : public TWorkerThread {
 public:
  static std::shared_ptr<TServerThread> Create(std::shared_ptr<TConnCore> core, std::shared_ptr<TOpening> op);

 protected:
  void Execute() override;

 private:
  friend class TWorkerThread;
  TServerThread(std::shared_ptr<TConnCore> core, std::shared_ptr<TOpening> op);
  void TcpPass(TSockAddr& addr);
  void UdpPass(TSockAddr& addr, TRecvBuffer& buf);
  // Waits ms, or until told to terminate.
  void Pause(int ms);
  const std::shared_ptr<TConnCore> core_;
  const std::shared_ptr<TOpening> op_;
};

class TServerSubThread : public TWorkerThread {
 public:
  // Takes over the accepted descriptor fd at once.
  static std::shared_ptr<TServerSubThread> Create(std::shared_ptr<TConnCore> core,
                                                  std::shared_ptr<TOpening> op, TFd fd, int32_t slot,
                                                  int32_t clientId);
  // Tells the thread to end and wakes it by shutting its socket down. Any thread.
  void Stop();

  const int32_t ClientId;
  // The thread's own socket on the accepted handle; sends borrow it.
  const std::shared_ptr<TBlockSocket> Socket;
  // Guarded by the core's lock: the thread's slot in the client table,
  // whether it was announced with ceJoined, whether its socket still stands.
  int32_t SlotIndex;
  bool Joined = false;
  bool HasSocket = true;

 protected:
  void Execute() override;

 private:
  friend class TWorkerThread;
  TServerSubThread(std::shared_ptr<TConnCore> core, std::shared_ptr<TOpening> op, TFd fd, int32_t slot,
                   int32_t clientId);
  void Serve(TSockAddr& addr);
  const std::shared_ptr<TConnCore> core_;
  const std::shared_ptr<TOpening> op_;
  const int32_t attachCode_;
};

}  // namespace tarvex
