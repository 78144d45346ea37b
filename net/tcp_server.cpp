#include "net/tcp_server.h"

#include "common/datetime.h"

#include "net/connection_core.h"
#include "net/connection_threads.h"

namespace tarvex {

TTCPServer::TTCPServer(std::string host, std::string port) : TServer(true, std::move(host), std::move(port)) {}

TTCPServer::~TTCPServer() { core_->Detach(); }

TSendResult TTCPServer::SendBuffer(int32_t id, const void* buffer, int32_t length) {
  if (length < 0 || (length > 0 && buffer == nullptr)) return TSendResult::Failed;
  const std::shared_ptr<TConnCore> core = core_;
  const auto op = core->Sendable(false);
  if (!op) return TSendResult::NotOpen;
  // Errors carry the listening socket's remote address: the client accepted last.
  const TSockAddr addr = op->Socket->Remote();
  // One bound for the whole walk: clients that stopped reading cost it once,
  // however many there are; a client with room still takes its copy.
  const int64_t deadline = MonotonicMs() + kStreamSendBoundMs;
  bool written = false, failed = false;
  for (const auto& t : core->Targets(op.get(), id)) {
    if (!core->Attached()) break;
    const int32_t code = t.Socket->SendBuffer(buffer, static_cast<size_t>(length), nullptr, deadline);
    if (code == 0) {
      core->WriteSucceeded();
      written = true;
    } else if (t.Socket->HasHandle()) {
      core->DoError(*op, code, t.Thread->ClientId, addr);
      core->DropClient(t.Thread.get());
      failed = true;
    }
    // Else the client's thread closed its socket meanwhile: it has left,
    // and no write was made.
  }
  if (written) return TSendResult::Written;
  return failed ? TSendResult::Failed : TSendResult::NoPeer;
}

TSendResult TTCPServer::SendString(int32_t id, const std::string& s) {
  return SendBuffer(id, s.data(), static_cast<int32_t>(s.size()));
}

TSendResult TTCPServer::Send(const void* buffer, int32_t length) { return SendBuffer(-1, buffer, length); }

}  // namespace tarvex
