/*
 * Sends the UDP server's datagrams through its shared connection core. Each call takes its own
 * reference to the core, asks it for an operation that may send, writes one datagram with that
 * operation's socket, and reports the outcome back to the core: either a successful write, or an
 * error that names the destination.
 */
#include "net/udp_server.h"

#include "net/connection_core.h"

namespace tarvex {

TUDPServer::TUDPServer(std::string port) : TServer(false, "0.0.0.0", std::move(port)) {}

TUDPServer::~TUDPServer() { core_->Detach(); }

TSendResult TUDPServer::SendBuffer(const void* buffer, int32_t length) {
  // A negative length, or a positive one with no buffer, fails before any socket is touched;
  // length 0 with a null buffer goes on to the socket.
  if (length < 0 || (length > 0 && buffer == nullptr)) return TSendResult::Failed;
  const std::shared_ptr<TConnCore> core = core_;
  const auto op = core->Sendable(true);
  // When Sendable(true) gives nothing, Active tells an open server that cannot send yet (NoPeer)
  // apart from a closed one (NotOpen).
  if (!op) return core->Active() ? TSendResult::NoPeer : TSendResult::NotOpen;
  TSockAddr to;
  const int32_t code = op->Socket->SendBuffer(buffer, static_cast<size_t>(length), &to);
  if (code == 0) {
    core->WriteSucceeded();
    return TSendResult::Written;
  }
  core->DoError(*op, code, -1, to);
  return TSendResult::Failed;
}

TSendResult TUDPServer::SendString(const std::string& s) {
  return SendBuffer(s.data(), static_cast<int32_t>(s.size()));
}

void TUDPServer::SendTo(const void* buffer, int32_t length, uint32_t ip, int32_t port) {
  if (length < 0 || (length > 0 && buffer == nullptr)) return;
  const std::shared_ptr<TConnCore> core = core_;
  const auto op = core->Sendable(false);
  if (!op) return;
  const TSockAddr to{ip, port};
  const int32_t code = op->Socket->SendTo(buffer, static_cast<size_t>(length), to);
  if (code == 0) {
    core->WriteSucceeded();
  } else {
    core->DoError(*op, code, -1, to);
  }
}

TSendResult TUDPServer::Send(const void* buffer, int32_t length) { return SendBuffer(buffer, length); }

}  // namespace tarvex
