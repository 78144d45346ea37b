#include "relay/ipc_endpoint.h"

#include "common/sync_queue.h"

namespace tarvex {

TIpcReceiverEndpoint::TIpcReceiverEndpoint(TEndpointContext context) : TEndpoint(std::move(context)) {
  // STUB: the IPC server is created here once the IPC endpoints exist.
}

bool TIpcReceiverEndpoint::Open() { return false; }  // STUB

bool TIpcReceiverEndpoint::IsOpen() const { return false; }

TDelivery TIpcReceiverEndpoint::Deliver(const TIpData&) { return TDelivery{false, false, true}; }

void TIpcReceiverEndpoint::Close() {
  ipcConnected_ = false;
  ipcServer_ = nullptr;
}

TIpcSenderEndpoint::TIpcSenderEndpoint(TEndpointContext context) : TEndpoint(std::move(context)) {
  ipcTimer_ = std::make_unique<TTimer>();
  ipcTimer_->SetInterval(Context().Config.iIpcTime * 1000);
  ipcTimer_->SetOnTimer([this] { Open(); });
  // STUB: the IPC client is created here once the IPC endpoints exist.
}

TIpcSenderEndpoint::~TIpcSenderEndpoint() { Close(); }

bool TIpcSenderEndpoint::Open() { return false; }  // STUB: no IPC client, no send thread

bool TIpcSenderEndpoint::IsOpen() const { return ipcConnected_; }

TDelivery TIpcSenderEndpoint::Deliver(const TIpData&) {
  // STUB: without a client the block is dropped, and an IPC send never pauses.
  return TDelivery{false, false};
}

void TIpcSenderEndpoint::Close() {
  // The timer first, so that its handler cannot run on a closing endpoint.
  ipcTimer_.reset();
  ipcClient_ = nullptr;
  ipcConnected_ = false;
}

bool TIpcSenderEndpoint::IsIpcServerRunning() const { return false; }  // STUB

}  // namespace tarvex
