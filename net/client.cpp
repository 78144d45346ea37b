/*
 * Builds TCP or UDP client connections on the shared TConnection base, and sends one block at a
 * time through the core's current opening. The public constructor always makes a TCP client, while
 * the two factories choose the kind.
 */
#include "net/client.h"

#include "net/connection_core.h"

namespace tarvex {

TClient::TClient(std::string host, std::string port) : TClient(true, std::move(host), std::move(port)) {}

TClient::TClient(bool tcp, std::string host, std::string port)
    : TConnection(tcp, false, std::move(host), std::move(port)) {}

std::unique_ptr<TClient> TClient::Create(std::string host, std::string port) {
  return std::unique_ptr<TClient>(new TClient(true, std::move(host), std::move(port)));
}

std::unique_ptr<TClient> TClient::CreateUdp(std::string host, std::string port) {
  return std::unique_ptr<TClient>(new TClient(false, std::move(host), std::move(port)));
}

TClient::~TClient() { core_->Detach(); }

TSendResult TClient::SendBuffer(const void* buffer, int32_t length) {
  // A negative length, or a null buffer with bytes to send, fails without touching the socket. A
  // zero length with a null buffer goes on.
  if (length < 0 || (length > 0 && buffer == nullptr)) return TSendResult::Failed;
  // The local shared_ptr copy keeps the core alive for the whole send, whatever happens to core_'s
  // owner meanwhile.
  const std::shared_ptr<TConnCore> core = core_;
  const auto op = core->Sendable(true);
  if (!op) return TSendResult::NotOpen;
  const TSockAddr addr = op->Socket->Remote();
  const int32_t code = op->Socket->SendBuffer(buffer, static_cast<size_t>(length));
  if (code == 0) {
    core->WriteSucceeded();
    return TSendResult::Written;
  }
  core->DoError(*op, code, -1, addr);
  core->CloseIfCurrent(op.get());
  return TSendResult::Failed;
}

TSendResult TClient::SendString(const std::string& s) { return SendBuffer(s.data(), static_cast<int32_t>(s.size())); }

TSendResult TClient::Send(const void* buffer, int32_t length) { return SendBuffer(buffer, length); }

}  // namespace tarvex
