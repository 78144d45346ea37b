#include "net/connection.h"

#include "net/connection_core.h"
#include "net/connection_threads.h"

namespace tarvex {
namespace {

constexpr int kClientConnectTimeoutMs = 5000;
constexpr int32_t kErrNoThread = 11;  // EAGAIN: the system refused a thread

std::shared_ptr<TOpening> NewOpening(const TConnection& c) {
  auto op = std::make_shared<TOpening>();
  op->Socket = std::make_shared<TBlockSocket>(c.IsTcp() ? TBlockSocket::TKind::Tcp : TBlockSocket::TKind::Udp);
  op->OnEvent = c.OnEvent;
  op->OnData = c.OnData;
  return op;
}

// A failed Open(): the error goes to the owner and the socket of this
// attempt is closed, which also releases whatever it had bound or joined.
bool FailOpen(const std::shared_ptr<TConnCore>& core, TOpening& op, int32_t code, const TSockAddr& addr) {
  core->DoError(op, code, -1, addr);
  op.Socket->Close();
  return false;
}

constexpr const char* kThreadStep = "start its thread";

}  // namespace

TConnection::TConnection(bool tcp, bool server, std::string host, std::string port)
    : Host(std::move(host)),
      Port(std::move(port)),
      core_(std::make_shared<TConnCore>(this, tcp, server)),
      isTcp_(tcp),
      isServer_(server),
      stopOnError_(!server) {}

TConnection::~TConnection() { core_->Detach(); }

void TConnection::SetStopOnError(bool v) {
  if (!isTcp_) stopOnError_ = v;
}

bool TConnection::Open() {
  const std::shared_ptr<TConnCore> core = core_;
  if (!core->BeginOpen()) return false;
  return isServer_ ? OpenServer(core) : OpenClient(core);
}

bool TConnection::OpenServer(const std::shared_ptr<TConnCore>& core) {
  const auto op = NewOpening(*this);
  op->MaxClients = static_cast<const TServer*>(this)->MaxClients;
  TBlockSocket& s = *op->Socket;
  // The system hands a group's datagrams only to sockets bound to the group
  // or to the wildcard, so a multicast server binds the group; BindIp then
  // names the interface that joins instead of the address to bind.
  const bool group = !isTcp_ && mcast_;
  const std::string ip = group ? mcastIp_ : !bind_ ? "127.0.0.1" : isTcp_ ? Host : bindIp_;
  failedStep_ = TriedText("bind to", ip, Port);
  int32_t code = s.Bind(ip, Port);
  if (code == 0 && group) {
    const std::string iface = bind_ ? bindIp_ : "";
    failedStep_ = "join group " + mcastIp_ + (iface.empty() ? "" : " on " + iface);
    code = s.AddMulticast(mcastIp_, iface);
    if (code == 0) {
      op->JoinedGroup = mcastIp_;
      op->JoinedOn = iface;
    }
  }
  const TSockAddr addr = s.Remote();
  if (code == 0 && isTcp_) {
    failedStep_ = TriedText("listen on", ip, Port);
    code = s.Listen();
  }
  if (code != 0) return FailOpen(core, *op, code, addr);
  const auto thread = TServerThread::Create(core, op);
  if (!core->Install(op, thread)) {
    s.Close();
    return false;
  }
  // Cleared before the start: from then on the thread's callbacks may free
  // this connection, so only locals are touched once it runs.
  failedStep_.clear();
  if (!thread->Start()) {
    failedStep_ = kThreadStep;
    core->DoError(*op, kErrNoThread, -1, addr);
    core->CloseIfCurrent(op.get());
    return false;
  }
  core->RaiseEvent(*op, ceListening, -1, addr);
  return true;
}

// A TCP client binds here and leaves its connect to its thread, so that
// a peer that does not answer never holds up the opening thread.
bool TConnection::OpenTcpClient(const std::shared_ptr<TConnCore>& core) {
  const auto op = NewOpening(*this);
  TBlockSocket& s = *op->Socket;
  s.SetTimeout(kClientConnectTimeoutMs);
  failedStep_ = TriedText("connect to", Host, Port);
  int32_t code = s.CreateHandle();
  if (code == 0 && bind_) {
    failedStep_ = TriedText("bind to", bindIp_, bindPort_);
    code = s.Bind(bindIp_, bindPort_);
  }
  if (code != 0) return FailOpen(core, *op, code, s.Remote());
  const auto thread = TClientThread::Create(core, op, stopOnError_, TClientThread::TConnectTo{Host, Port});
  if (!core->Install(op, thread, true)) {
    s.Close();
    return false;
  }
  // The thread's connect callback may free this connection: nothing of it
  // is touched once the thread runs.
  const TSockAddr addr = s.Remote();
  failedStep_.clear();
  if (!thread->Start()) {
    failedStep_ = kThreadStep;
    core->DoError(*op, kErrNoThread, -1, addr);
    core->CloseIfCurrent(op.get());
    return false;
  }
  return true;
}

bool TConnection::OpenClient(const std::shared_ptr<TConnCore>& core) {
  if (isTcp_) return OpenTcpClient(core);
  const auto op = NewOpening(*this);
  TBlockSocket& s = *op->Socket;
  int32_t code = 0;
  auto bindTo = [&](const std::string& ip, const std::string& port) {
    failedStep_ = TriedText("bind to", ip, port);
    code = s.Bind(ip, port);
  };
  auto connectTo = [&](const std::string& host) {
    failedStep_ = TriedText("connect to", host, Port);
    code = s.Connect(host, Port);
  };
  // The destination stays what was configured: a datagram from anyone
  // else must not redirect what this client sends.
  s.SetFollowSender(false);
  if (mcast_) {
    bindTo(bind_ ? bindIp_ : "0.0.0.0", "0");
    if (code == 0) {
      failedStep_ = "join group " + mcastIp_;
      code = s.AddMulticast(mcastIp_);
      if (code == 0) op->JoinedGroup = mcastIp_;
    }
    if (code == 0) connectTo(mcastIp_);
  } else {
    if (bind_) bindTo(bindIp_, bindPort_);
    if (code == 0) connectTo(Host);
  }
  const TSockAddr addr = s.Remote();
  if (code != 0) return FailOpen(core, *op, code, addr);
  failedStep_.clear();
  const auto thread = TClientThread::Create(core, op, stopOnError_);
  if (!core->Install(op, thread)) {
    s.Close();
    return false;
  }
  // From here on only locals: the owner may close or even destroy the
  // connection inside its ceConnected handler.
  try {
    core->RaiseEvent(*op, ceConnected, -1, addr);
  } catch (...) {
    core->CloseIfCurrent(op.get());
    throw;
  }
  if (!core->IsCurrent(op.get())) return true;
  core->SetPeerKnownFor(op.get(), true);
  if (!thread->Start()) {
    failedStep_ = kThreadStep;
    core->DoError(*op, kErrNoThread, -1, addr);
    core->CloseIfCurrent(op.get());
    return false;
  }
  return true;
}

void TConnection::Deactivate() {
  if (core_->Current()) core_->InternalDisconnect(-1);
}

void TConnection::SetActive(bool v) {
  if (v) {
    Open();
  } else {
    Deactivate();
  }
}

void TConnection::Disconnect(int32_t index) { core_->InternalDisconnect(index); }

bool TConnection::Active() const { return core_->Active(); }
bool TConnection::Connecting() const { return core_->Connecting(); }
bool TConnection::PeerKnown() const { return core_->PeerKnown(); }
int32_t TConnection::LastErrorCode() const { return core_->LastErrorCode(); }
std::string TConnection::LastErrorText() const { return core_->LastErrorText(); }
int32_t TConnection::ClientCount() const { return core_->ClientCount(); }
int32_t TConnection::ClientCapacity() const { return core_->ClientCapacity(); }
int32_t TConnection::LastClientId() const { return core_->LastClientId(); }

std::string TConnection::GetLocalIp() const {
  const auto op = core_->Current();
  return op ? op->Socket->Local().IpText() : "0.0.0.0";
}

int32_t TConnection::GetLocalPort() const {
  const auto op = core_->Current();
  return op ? op->Socket->Local().Port : 0;
}

std::string TConnection::EventToText(TConnectionEvent event) {
  switch (event) {
    case ceConnected: return "Connected";
    case ceDisconnected: return "Disconnected";
    case ceError: return "Error";
    case ceJoined: return "Client joined";
    case ceLeft: return "Socket closed";
    case ceListening: return "Listening";
    case ceNewSocket: return "Opened new socket";
    case ceAuthOK: return "Authentication OK";
    case ceAuthFail: return "Authentication Failed";
    case ceDebug: return "Debug event";
    case ceExitCode: return "Exit code";
  }
  return "Unknown event";
}

TServer::TServer(bool tcp, std::string host, std::string port)
    : TConnection(tcp, true, std::move(host), std::move(port)) {}

}  // namespace tarvex
