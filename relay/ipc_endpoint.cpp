#include "relay/ipc_endpoint.h"

#include <algorithm>

#include "common/ipc_binding.h"
#include "common/sync_queue.h"

namespace tarvex {
namespace {

// An entry point that the library does not give, with the loader's reason
// when the library did not load at all.
std::string NotFound(const char* entry) {
  const std::string& why = IpcLoadError();
  return std::string(entry) + " not found" + (why.empty() ? "" : ": " + why);
}

}  // namespace

// ---- Receiver -------------------------------------------------------------

TIpcReceiverEndpoint::TIpcReceiverEndpoint(TEndpointContext context) : TEndpoint(std::move(context)) {
  CreateServer();
}

void TIpcReceiverEndpoint::CreateServer() {
  if (!Ipc.IpcCreateServer) {
    Log(NotFound("IpcCreateServer"), true);
    return;
  }
  void* handle = nullptr;
  int32_t r;
  try {
    r = Ipc.IpcCreateServer(&handle);
  } catch (...) {
    Log("create general error");
    return;
  }
  if (r >= 1)
    Log("create error: " + std::to_string(r));
  else
    ipcServer_->Handle = handle;
}

TIpcReceiverEndpoint::~TIpcReceiverEndpoint() {
  ipcThread_.Stop();
  // The server goes with the receiver even when Close never ran.
  if (ipcServer_->Handle && Ipc.IpcFreeServer) Ipc.IpcFreeServer(ipcServer_->Handle);
  ipcServer_->Handle = nullptr;
}

bool TIpcReceiverEndpoint::Open() {
  if (closed_ || ipcConnected_) return true;
  if (!ipcServer_->Handle && startFailed_) {
    startFailed_ = false;
    CreateServer();
  }
  if (!ipcServer_->Handle) return true;
  if (!Ipc.IpcStartServer) {
    RefuseStart(NotFound("IpcStartServer"), Line(NotFound("IpcStartServer")));
    return true;
  }
  int32_t r;
  try {
    r = Ipc.IpcStartServer(ipcServer_->Handle, Context().Config.IpcId.c_str());
  } catch (...) {
    RefuseStart("general error", Line("start general error"));
    ipcServer_->Handle = nullptr;  // dropped, not freed: its state is unknown
    return true;
  }
  if (r <= 0) {
    Log("connected");
    ipcConnected_ = true;
    refusal_.Opened();
    StartThreads();
  } else {
    CloseIpc(RefuseStart(IpcResultText(r), Line("start failed: " + std::to_string(r))));
    startFailed_ = true;
  }
  return true;
}

bool TIpcReceiverEndpoint::RefuseStart(const std::string& why, const std::string& known) {
  return refusal_.Refuse("start IPC server " + Context().Config.IpcId + ": " + why, {known});
}

void TIpcReceiverEndpoint::StartThreads() {
  ipcThread_.Stop();
  TThreadList<PIpcMsg>* msgList = Context().IpcMsgList;
  if (!ipcServer_->Handle || !msgList || !ipcConnected_) return;
  // The thread holds the receive path, never the receiver or this endpoint.
  auto onData = [onBlock = Context().OnBlock](const TIpData* d) {
    if (d && !d->Data.empty() && onBlock) onBlock(d->Data.data(), d->Len());
  };
  ipcThread_.Replace(TWorkerThread::Make<TIpcListenerThread>(Context().Index, Context().Config, *msgList,
                                                             ipcServer_, std::move(onData)));
}

bool TIpcReceiverEndpoint::IsOpen() const { return ipcConnected_; }

void TIpcReceiverEndpoint::Close() {
  closed_ = true;
  ipcThread_.Stop();
  CloseIpc();
}

void TIpcReceiverEndpoint::CloseIpc(bool told) {
  ipcConnected_ = false;
  if (!ipcServer_->Handle) return;
  if (Ipc.IpcFreeServer) {
    const int32_t r = Ipc.IpcFreeServer(ipcServer_->Handle);
    if (r >= 1)
      Log("free failed");
    else if (told)
      Log("disconnected");
  }
  // Nobody hands them on any more, and another server could be given the
  // same handle later.
  if (Context().IpcMsgList) DropIpcMsgs(*Context().IpcMsgList, ipcServer_->Handle);
  // A poll still queued for the main thread finds no handle.
  ipcServer_->Handle = nullptr;
}

void TIpcReceiverEndpoint::Log(const std::string& text, bool whole) const { AddLog(Line(text), whole); }

std::string TIpcReceiverEndpoint::Line(const std::string& text) const {
  return "IPC-Receiver_" + std::to_string(Context().Index) + ": " + text;
}

// ---- Sender ---------------------------------------------------------------

TIpcSenderEndpoint::TIpcSenderEndpoint(TEndpointContext context) : TDeliveringEndpoint(std::move(context)) {
  ipcTimer_ = std::make_unique<TTimer>();
  // A period of 0 or below would retry without pause.
  ipcTimer_->SetIntervalSeconds(std::max<int64_t>(Context().Config.iIpcTime, 1));
  ipcTimer_->SetOnTimer([this] { OnIpcTimer(); });
  CreateIpcClient();
}

TIpcSenderEndpoint::~TIpcSenderEndpoint() { Close(); }

bool TIpcSenderEndpoint::Open() {
  if (closed_) return true;
  try {
    if (!ipcClient_) CreateIpcClient();
    if (!ipcClient_) return true;
    if (!Ipc.IpcStartClient) {
      RefuseStart(NotFound("IpcStartClient"), {Line("not initialized")});
      return true;
    }
    if (ipcConnected_) {
      StartSendThread();
      return true;
    }
    const int32_t r = Ipc.IpcStartClient(ipcClient_, Context().Config.IpcId.c_str());
    if (r == 0) {
      serverLost_ = false;
      ipcConnected_ = true;
      Log("connected");
      refusal_.Opened();
      // Left armed: each tick asks whether the server still runs.
      ipcTimer_->SetEnabled(true);
      if (Context().OnOpened) Context().OnOpened();
      StartSendThread();
    } else {
      DisconnectIpc(RefuseStart(IpcResultText(r), {Line("start failed : " + std::to_string(r))}));
      ipcTimer_->SetEnabled(true);
    }
  } catch (...) {
    RefuseStart("general error", {Line("start general error")});
  }
  return true;
}

void TIpcSenderEndpoint::StartSendThread() {
  // One at most: one that still runs serves the new connection.
  if (!sendThread_.Running() && Context().MakeWorker) sendThread_.Replace(Context().MakeWorker(WeakSelf()));
}

bool TIpcSenderEndpoint::RefuseStart(const std::string& why, const std::vector<std::string>& known) {
  return refusal_.Refuse("start IPC client to " + Context().Config.IpcId + ": " + why, known);
}

void TIpcSenderEndpoint::OnIpcTimer() {
  if (ipcClient_ && ipcConnected_ && !IsIpcServerRunning()) DisconnectIpc();
  Open();
}

void TIpcSenderEndpoint::ServerLost() {
  if (ipcConnected_)
    DisconnectIpc();
  else
    serverLost_ = false;
}

// Without a client the endpoint stays closed: told once per reason, with
// the library's own lines, however often it is tried.
void TIpcSenderEndpoint::CreateIpcClient() {
  if (!Ipc.IpcCreateClient) {
    const std::string why = NotFound("IpcCreateClient");
    RefuseStart(why, {Line(why), Line("not created")});
    return;
  }
  try {
    void* handle = nullptr;
    const int32_t r = Ipc.IpcCreateClient(&handle);
    if (r != 0) {
      RefuseStart(IpcResultText(r), {Line("create failed : " + std::to_string(r)), Line("not created")});
      return;
    }
    std::lock_guard<std::mutex> g(clientMutex_);
    ipcClient_ = handle;
  } catch (...) {
    RefuseStart("general error", {Line("create general error"), Line("not created")});
  }
}

void TIpcSenderEndpoint::DisconnectIpc(bool told) {
  bool failed = false;
  {
    std::lock_guard<std::mutex> g(clientMutex_);
    try {
      if (ipcClient_ && Ipc.IpcFreeClient) Ipc.IpcFreeClient(ipcClient_);
    } catch (...) {
      failed = true;
    }
    ipcClient_ = nullptr;
  }
  if (failed) AddLog("IPC-Sender: disconnect general error");
  ipcConnected_ = false;
  serverLost_ = false;
  if (told || failed) AddLog("IPC-Sender: disconnected");
}

bool TIpcSenderEndpoint::IsOpen() const { return ipcConnected_ && !serverLost_; }

TDelivery TIpcSenderEndpoint::Deliver(const TIpData& block) {
  int32_t r;
  {
    std::lock_guard<std::mutex> g(clientMutex_);
    // Disconnected meanwhile: the block waits for the next connection.
    if (!ipcClient_ || serverLost_) return TDelivery{TOutcome::PeerGone, false};
    if (Ipc.IpcSendBytesMsg) {
      r = Ipc.IpcSendBytesMsg(ipcClient_, block.Data.data(), block.Len());
    } else if (!Ipc.IpcSendStringMsg) {
      return TDelivery{TOutcome::Failed, false};
    } else if (block.Data.find('\0') != std::string::npos) {
      // Text would end at the zero byte: what went out would not be the block.
      Log("block holds a zero byte, not sent");
      return TDelivery{TOutcome::Failed, false};
    } else {
      r = Ipc.IpcSendStringMsg(ipcClient_, block.Data.c_str());
    }
  }
  if (r == 0) {
    if (full_) Log("server takes blocks again");
    full_ = false;
    return TDelivery{TOutcome::Delivered, false};
  }
  if (r == kIpcTooBig) {
    Log("send error: " + IpcResultText(r));
    return TDelivery{TOutcome::Failed, false};
  }
  // The server is there and keeps the connection, but does not keep up:
  // the block waits and goes first over the same connection, so the server
  // gets the blocks in order. Told when it begins and when it ends.
  if (r == kIpcFull) {
    if (!full_) Log("server full, blocks wait");
    full_ = true;
    return TDelivery{TOutcome::PeerFull, false};
  }
  // The server went away: the client is dropped at
  // once, on the main thread, and started again by the reconnect timer;
  // the block waits for it. Told once: no block is tried until then.
  if (!serverLost_.exchange(true)) {
    Log("send error: " + IpcResultText(r));
    MainQueue().Post([self = weak_from_this()] {
      if (auto e = self.lock()) static_cast<TIpcSenderEndpoint&>(*e).ServerLost();
    });
  }
  return TDelivery{TOutcome::PeerGone, false};
}

void TIpcSenderEndpoint::Close() {
  closed_ = true;
  // The timer first, so that its handler cannot run on a closing endpoint.
  ipcTimer_.reset();
  sendThread_.Stop();
  std::lock_guard<std::mutex> g(clientMutex_);
  if (ipcClient_ && Ipc.IpcFreeClient) Ipc.IpcFreeClient(ipcClient_);
  ipcClient_ = nullptr;
  ipcConnected_ = false;
}

bool TIpcSenderEndpoint::IsIpcServerRunning() const {
  std::lock_guard<std::mutex> g(clientMutex_);
  return ipcClient_ && Ipc.IpcServerRunning && Ipc.IpcServerRunning(ipcClient_) != 0;
}

void TIpcSenderEndpoint::Log(const std::string& text, bool whole) const { AddLog(Line(text), whole); }

std::string TIpcSenderEndpoint::Line(const std::string& text) const {
  return "IPC-Sender_" + std::to_string(Context().Index) + ": " + text;
}

}  // namespace tarvex
