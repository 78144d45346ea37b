// The IPC endpoint kind, on the in-house IPC library (Ipc, common/ipc_binding.h):
// a receiver's IPC server, polled on the main thread for its IPC thread, or
// a sender's IPC client with its reconnect timer.
//
// A start that fails (no library entry, a busy or missing server) is told
// through the refusal rule (relay/endpoint_refusal.h): once per reason,
// with the IpcId and the reason in words, together with the library's own
// line ("IPC-Receiver_n: start failed: 5"), however often it is tried.
//
// Threads: everything runs on the main thread except Deliver, which the
// send thread calls, with or without GlobalLock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/worker_thread.h"
#include "relay/endpoint.h"
#include "relay/endpoint_refusal.h"
#include "relay/ipc_listener_thread.h"

namespace tarvex {

class TTimer;

// States: no server (creation failed, start failed, or closed), created,
// started (with an IPC thread). After a failed start (another server holds
// the IpcId, say) each Open creates and starts a new server; the other ways
// into "no server" are for good.
class TIpcReceiverEndpoint final : public TEndpoint {
 public:
  // Creates the IPC server; a failure leaves the receiver without one for good.
  explicit TIpcReceiverEndpoint(TEndpointContext context);
  ~TIpcReceiverEndpoint() override;

  // Starts the created server under IpcId and its IPC thread; after a
  // failed start, creates a new server first.
  bool Open() override;
  bool IsOpen() const override;
  // Stops the IPC thread, frees the server and drops its waiting messages.
  void Close() override;

 private:
  void CreateServer();
  void StartThreads();
  // told: whether "disconnected" is said (not again for a refusal already told).
  void CloseIpc(bool told = true);
  void Log(const std::string& text, bool whole = false) const;
  std::string Line(const std::string& text) const;
  // The start failed: why, and the library's own line for it.
  bool RefuseStart(const std::string& why, const std::string& known);

  const PIpcServerSlot ipcServer_ = std::make_shared<TIpcServerSlot>();
  std::atomic<bool> ipcConnected_{false};  // written on the main thread
  bool startFailed_ = false;  // the next Open tries with a new server
  bool closed_ = false;
  TWorkerSlot ipcThread_;
  TEndpointRefusal refusal_{Context().StatusPrefix};  // main thread
};

// States: no client, created, connected (with a send thread). The reconnect
// timer (iIpcTime s, at least 1 s) stays armed while connected, so that a
// server that went away is noticed: the sender then drops its client and
// starts again until the server is back. A send that finds no server drops
// the client at once (the block waits for the next connection).
class TIpcSenderEndpoint final : public TDeliveringEndpoint {
 public:
  explicit TIpcSenderEndpoint(TEndpointContext context);
  ~TIpcSenderEndpoint() override;

  // Creates the client when missing and starts it under IpcId; a failed
  // start frees it again and arms the reconnect timer.
  bool Open() override;
  bool IsOpen() const override;
  // Sends the whole block, zero bytes included, as one message; never
  // pauses. A library without the byte send gets text: a block holding a
  // zero byte then fails, and one line says so; so does a block too long
  // for the library. A server that does not keep up ("full") is
  // back-pressure: the block waits, the connection stays. Any other refusal
  // means the server is gone: the peer takes no blocks. The send thread.
  TDelivery Deliver(const TIpData& block) override;
  // Stops the timer and the send thread and frees the client.
  void Close() override;

  // Whether an IPC client exists and its server runs.
  bool IsIpcServerRunning() const;

 private:
  void CreateIpcClient();
  // told: whether "disconnected" is said (not again for a refusal already told).
  void DisconnectIpc(bool told = true);
  void OnIpcTimer();
  // A send found no server: drops the client. Main thread.
  void ServerLost();
  void StartSendThread();
  void Log(const std::string& text, bool whole = false) const;
  std::string Line(const std::string& text) const;
  // The client could not be had or started: why, and the library's own lines.
  bool RefuseStart(const std::string& why, const std::vector<std::string>& known);

  // Guards ipcClient_ between the main thread and Deliver. Taken with or
  // without GlobalLock; nothing else is locked under it.
  mutable std::mutex clientMutex_;
  void* ipcClient_ = nullptr;
  std::atomic<bool> ipcConnected_{false};  // written on the main thread
  // A send found no server; cleared when the client is dropped.
  std::atomic<bool> serverLost_{false};
  // The server was full at the last send; the send thread's own.
  bool full_ = false;
  bool closed_ = false;
  std::unique_ptr<TTimer> ipcTimer_;  // reconnect timer, iIpcTime s
  TWorkerSlot sendThread_;
  TEndpointRefusal refusal_{Context().StatusPrefix};  // main thread
};

}  // namespace tarvex
