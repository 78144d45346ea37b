// The IPC endpoint kind, on the in-house IPC library: a receiver's IPC
// server, drained by its IPC thread, or a sender's IPC client with its
// reconnect timer.
//
// STUB: neither the IPC server nor the IPC client exists yet; a receiver
// opens nothing, and a sender starts no send thread, so its blocks wait in
// its queue.
#pragma once

#include <memory>

#include "relay/endpoint.h"

namespace tarvex {

class TTimer;

class TIpcReceiverEndpoint final : public TEndpoint {
 public:
  explicit TIpcReceiverEndpoint(TEndpointContext context);

  bool Open() override;
  bool IsOpen() const override;
  // An IPC receiver has no answers to write back.
  TDelivery Deliver(const TIpData& block) override;
  void Close() override;

 private:
  void* ipcServer_ = nullptr;
  bool ipcConnected_ = false;
};

class TIpcSenderEndpoint final : public TEndpoint {
 public:
  explicit TIpcSenderEndpoint(TEndpointContext context);
  ~TIpcSenderEndpoint() override;

  bool Open() override;
  bool IsOpen() const override;
  TDelivery Deliver(const TIpData& block) override;
  void Close() override;

  // Whether an IPC client exists and its server runs. Main thread.
  bool IsIpcServerRunning() const;

 private:
  void* ipcClient_ = nullptr;
  bool ipcConnected_ = false;
  std::unique_ptr<TTimer> ipcTimer_;  // reconnect timer, iIpcTime s
};

}  // namespace tarvex
