#include "relay/http_post_endpoint.h"

namespace tarvex {

THttpPostEndpoint::THttpPostEndpoint(TEndpointContext context) : TEndpoint(std::move(context)) {}

bool THttpPostEndpoint::Open() { return false; }  // STUB: no send thread yet

bool THttpPostEndpoint::IsOpen() const { return false; }

// STUB: nothing reaches this before the send thread starts.
TDelivery THttpPostEndpoint::Deliver(const TIpData&) { return TDelivery{false}; }

void THttpPostEndpoint::Close() {}

}  // namespace tarvex
