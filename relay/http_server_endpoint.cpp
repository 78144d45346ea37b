#include "relay/http_server_endpoint.h"

namespace tarvex {

THttpServerEndpoint::THttpServerEndpoint(TEndpointContext context) : TEndpoint(std::move(context)) {}

bool THttpServerEndpoint::Open() { return false; }  // STUB: no HTTP daemon yet

bool THttpServerEndpoint::IsOpen() const { return false; }

TDelivery THttpServerEndpoint::Deliver(const TIpData&) { return TDelivery{false, false, true}; }

void THttpServerEndpoint::Close() {}

void THttpServerEndpoint::OnHttpLog(PLogListEntry entry) {
  if (entry) AddLog(entry->Msg);
}

void THttpServerEndpoint::OnHttpData(const std::string& body) {
  const auto& onBlock = Context().OnBlock;
  if (onBlock) onBlock(body.data(), static_cast<int32_t>(body.size()));
}

}  // namespace tarvex
