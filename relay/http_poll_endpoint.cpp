#include "relay/http_poll_endpoint.h"

#include "common/sync_queue.h"

namespace tarvex {

THttpPollEndpoint::THttpPollEndpoint(TEndpointContext context) : TEndpoint(std::move(context)) {
  pollTimer_ = std::make_unique<TTimer>();
  pollTimer_->SetIntervalSeconds(Context().Config.HttpClient.HttpClientGetFreq);
  pollTimer_->SetOnTimer([this] { OnPollTimer(); });
}

THttpPollEndpoint::~THttpPollEndpoint() { Close(); }

bool THttpPollEndpoint::Open() { return false; }  // STUB: the timer stays off

bool THttpPollEndpoint::IsOpen() const { return false; }

TDelivery THttpPollEndpoint::Deliver(const TIpData&) { return TDelivery{false, false, true}; }

void THttpPollEndpoint::Close() { pollTimer_.reset(); }

void THttpPollEndpoint::OnPollTimer() {
  // STUB: one GET thread per tick comes with the HTTP client use.
}

}  // namespace tarvex
