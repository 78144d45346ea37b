#include "net/connection_threads.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/datetime.h"

namespace tarvex {
namespace {

constexpr int kClientWaitMs = 5000;
constexpr int kAcceptWaitMs = 1000;
constexpr int kUdpServerWaitMs = 10000;
constexpr int kFullTablePauseMs = 1000;
constexpr int kNoDescriptorPauseMs = 1000;

bool IsFailure(int32_t code) { return code != 0 && code != kSockErrTimedOut; }

}  // namespace

// ---------------------------------------------------------------------------
// TClientThread

std::shared_ptr<TClientThread> TClientThread::Create(std::shared_ptr<TConnCore> core, std::shared_ptr<TOpening> op,
                                                     bool stopOnError, std::optional<TConnectTo> connectTo) {
  return Make<TClientThread>(std::move(core), std::move(op), stopOnError, std::move(connectTo));
}

TClientThread::TClientThread(std::shared_ptr<TConnCore> core, std::shared_ptr<TOpening> op, bool stopOnError,
                             std::optional<TConnectTo> connectTo)
    : TWorkerThread("nx-client", TPriority::Normal),
      core_(std::move(core)),
      op_(std::move(op)),
      stopOnError_(stopOnError),
      connectTo_(std::move(connectTo)) {}

bool TClientThread::Connect() {
  TBlockSocket& sock = *op_->Socket;
  const int32_t code = sock.Connect(connectTo_->Host, connectTo_->Port, false);
  const TSockAddr addr = sock.Remote();
  // Closed or freed meanwhile: our own cancellation, no error.
  if (Terminated() || !core_->IsCurrent(op_.get())) return false;
  if (code != 0) {
    // Closed first, so that whoever learns of the failure may open again.
    core_->CloseIfCurrent(op_.get());
    core_->DoError(*op_, code, -1, addr);
    return false;
  }
  if (!core_->ConnectDone(op_.get())) return false;
  try {
    core_->RaiseEvent(*op_, ceConnected, -1, addr);
  } catch (...) {
    core_->CloseIfCurrent(op_.get());
    return false;
  }
  // Closed since (also by the ceConnected handler): the loop ends at once
  // and ceDisconnected follows the ceConnected.
  return true;
}

void TClientThread::Execute() {
  TBlockSocket& sock = *op_->Socket;
  if (connectTo_ && !Connect()) {
    // A connect that did not lead to an open connection ends without
    // ceDisconnected: there was nothing to disconnect.
    sock.Close();
    return;
  }
  const bool udp = !sock.IsTcp();
  TSockAddr addr;
  TRecvBuffer buf;
  bool threw = false;
  try {
    if (!Terminated() && core_->Attached()) core_->SetPeerKnownFor(op_.get(), true);
    while (!Terminated()) {
      size_t len = 0;
      TSockAddr from = sock.Remote();
      const int32_t code = sock.RecvPacket(kClientWaitMs, buf, len, &from);
      // UDP: the datagram's sender, or the destination when none came.
      addr = udp ? from : sock.Remote();
      const bool attached = core_->Attached();
      if (!attached) Terminate();
      if (IsFailure(code)) {
        // A socket that we shut down ourselves is no error.
        if (attached && !Terminated()) core_->DoError(*op_, code, -1, addr);
        if (stopOnError_) break;
      }
      if (Terminated()) break;
      if (code == 0 && len >= 1) core_->DoData(*op_, -1, buf.Data(), static_cast<int32_t>(len), addr);
    }
  } catch (...) {
    threw = true;
  }
  sock.Close();
  if (core_->Attached()) {
    core_->SetPeerKnownFor(op_.get(), false);
    core_->CloseIfCurrent(op_.get());
  }
  if (threw) return;
  core_->RaiseEvent(*op_, ceDisconnected, -1, addr);
}

// ---------------------------------------------------------------------------
// TServerThread

std::shared_ptr<TServerThread> TServerThread::Create(std::shared_ptr<TConnCore> core, std::shared_ptr<TOpening> op) {
  return Make<TServerThread>(std::move(core), std::move(op));
}

TServerThread::TServerThread(std::shared_ptr<TConnCore> core, std::shared_ptr<TOpening> op)
    : TWorkerThread("nx-server", TPriority::Normal), core_(std::move(core)), op_(std::move(op)) {}

void TServerThread::Execute() {
  TSockAddr addr;
  TRecvBuffer buf;
  while (!Terminated()) {
    try {
      if (!core_->Attached()) {
        Terminate();
        break;
      }
      if (core_->IsTcp) {
        TcpPass(addr);
      } else {
        UdpPass(addr, buf);
      }
    } catch (...) {
      // An error inside one pass (only an owner's callback raises one) is
      // dropped; the next pass follows.
    }
  }
  op_->Socket->Close();
  if (core_->Attached()) core_->CloseIfCurrent(op_.get());
  core_->RaiseEvent(*op_, ceDisconnected, -1, addr);
}

void TServerThread::TcpPass(TSockAddr& addr) {
  TBlockSocket& sock = *op_->Socket;
  if (!sock.WaitReadable(kAcceptWaitMs)) return;
  TFd fd = sock.Accept();
  const int32_t code = fd.Valid() ? 0 : sock.LastError();
  if (!core_->Attached() || !core_->IsCurrent(op_.get())) Terminate();
  // Accepted just as the server ends: nobody would ever serve it, and it
  // closes here.
  if (Terminated()) return;
  if (!fd.Valid()) {
    addr = sock.Remote();
    core_->DoError(*op_, code, -1, addr);
    if (code == EMFILE || code == ENFILE) {
      // Out of descriptors: only the connection at hand is refused; the
      // server and its clients stay, and a flood cannot make it spin.
      sock.RefuseOne();
      Pause(kNoDescriptorPauseMs);
      return;
    }
    Terminate();
    return;
  }
  // A connection that is not added closes with fd.
  switch (core_->AddClient(op_, fd)) {
    case TConnCore::TAddResult::Added:
      break;
    case TConnCore::TAddResult::Full:
      // Keeps the accept loop from spinning while the table is full.
      Pause(kFullTablePauseMs);
      break;
    case TConnCore::TAddResult::Closed:
      Terminate();
      break;
  }
}

void TServerThread::Pause(int ms) {
  const int64_t until = MonotonicMs() + ms;
  while (!Terminated() && MonotonicMs() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TServerThread::UdpPass(TSockAddr& addr, TRecvBuffer& buf) {
  TBlockSocket& sock = *op_->Socket;
  size_t len = 0;
  TSockAddr from = sock.Remote();
  const int32_t code = sock.RecvPacket(kUdpServerWaitMs, buf, len, &from);
  addr = from;
  const bool attached = core_->Attached();
  if (len >= 1 && attached) core_->SetPeerKnownFor(op_.get(), true);
  if (!attached) Terminate();
  if (IsFailure(code) && attached && !Terminated()) core_->DoError(*op_, code, -1, addr);
  if (Terminated()) return;
  if (code == 0 && len >= 1) core_->DoData(*op_, -1, buf.Data(), static_cast<int32_t>(len), addr);
}

// ---------------------------------------------------------------------------
// TServerSubThread

std::shared_ptr<TServerSubThread> TServerSubThread::Create(std::shared_ptr<TConnCore> core,
                                                           std::shared_ptr<TOpening> op, TFd fd, int32_t slot,
                                                           int32_t clientId) {
  return Make<TServerSubThread>(std::move(core), std::move(op), std::move(fd), slot, clientId);
}

TServerSubThread::TServerSubThread(std::shared_ptr<TConnCore> core, std::shared_ptr<TOpening> op, TFd fd,
                                   int32_t slot, int32_t clientId)
    : TWorkerThread("nx-accepted", TPriority::Normal),
      ClientId(clientId),
      Socket(std::make_shared<TBlockSocket>(TBlockSocket::TKind::Tcp)),
      SlotIndex(slot),
      core_(std::move(core)),
      op_(std::move(op)),
      attachCode_(Socket->Attach(std::move(fd))) {}

void TServerSubThread::Stop() {
  Terminate();
  // The thread wakes at once and closes the socket itself; not waiting for
  // that here keeps closing a server with many clients short.
  Socket->Interrupt();
}

void TServerSubThread::Execute() {
  TSockAddr addr;
  bool threw = false;
  try {
    Serve(addr);
  } catch (...) {
    threw = true;
  }
  Socket->Close();
  core_->MarkSocketGone(this);
  if (threw) {
    // The table must never hold a thread that has ended.
    core_->DropClient(this);
    return;
  }
  if (core_->Attached()) {
    core_->RaiseEvent(*op_, ceLeft, ClientId, addr);
    core_->DropClient(this);
  }
  core_->RaiseEvent(*op_, ceDisconnected, -1, addr);
}

void TServerSubThread::Serve(TSockAddr& addr) {
  if (Terminated() || !core_->Attached()) return;
  addr = Socket->Remote();
  core_->RaiseEvent(*op_, ceNewSocket, ClientId, addr);
  if (Terminated()) return;
  if (attachCode_ != 0) {
    core_->DoError(*op_, attachCode_, ClientId, addr);
    Terminate();
  } else if (!core_->Attached()) {
    Terminate();
  } else {
    core_->MarkJoined(this);
    core_->NotifyJoined(*op_, ClientId);
  }
  TRecvBuffer buf;
  while (!Terminated()) {
    size_t len = 0;
    const int32_t code = Socket->RecvPacket(kClientWaitMs, buf, len);
    const bool attached = core_->Attached();
    if (!attached) Terminate();
    if (IsFailure(code)) {
      // An accepted client ends at its first error, whatever StopOnError says.
      if (attached && !Terminated()) core_->DoError(*op_, code, ClientId, addr);
      return;
    }
    if (Terminated() || code != 0) continue;
    // The end-of-connection packet counts only when it arrives alone.
    if (len == 5 && std::memcmp(buf.Data(), "#End#", 5) == 0) {
      Terminate();
      core_->RaiseEvent(*op_, ceExitCode, ClientId, addr);
      return;
    }
    if (len >= 1) core_->DoData(*op_, ClientId, buf.Data(), static_cast<int32_t>(len), addr);
  }
}

}  // namespace tarvex
