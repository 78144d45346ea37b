#include "relay/http_post_endpoint.h"

#include <exception>

namespace tarvex {

THttpPostEndpoint::THttpPostEndpoint(TEndpointContext context)
    : TDeliveringEndpoint(std::move(context)), headers_(SplitHeaderLines(Context().Config.HttpClient.HttpClientAddHeaders)) {}

bool THttpPostEndpoint::Open() {
  if (closed_) return false;
  if (Context().MakeWorker) worker_.Replace(Context().MakeWorker(WeakSelf()));
  return true;
}

bool THttpPostEndpoint::IsOpen() const { return !closed_ && !down_; }

bool THttpPostEndpoint::ReadyToDeliver() {
  if (closed_ || abort_.Aborted()) return false;
  if (down_) {
    THttpSend probe;
    probe.AbortBy = &abort_;
    if (probe.Reach(Context().Config.HttpClient.HttpClientUrl)) down_ = false;
  }
  return IsOpen();
}

TDelivery THttpPostEndpoint::Deliver(const TIpData& block) {
  if (abort_.Aborted()) return TDelivery::NotMade();
  const THttpClientConfig& c = Context().Config.HttpClient;
  const std::string line = TrafficTime(block.Time) + " >> out_" + std::to_string(Context().Index);
  try {
    THttpSend http;
    http.Document = block.Data;
    http.UserAgent = c.HttpClientUserAgent;
    http.MimeType = c.HttpClientMimeType;
    http.Headers = headers_;
    http.AbortBy = &abort_;
    if (http.HttpMethod("POST", c.HttpClientUrl)) return TDelivery{true};
    // Ended by the shutdown: not sent, and said so there.
    if (abort_.Aborted()) return TDelivery::NotMade();
    AddLog(line + " HTTP POST error");
    down_ = true;
  } catch (const std::exception&) {
    AddLog(line + " HTTP POST general error");
  }
  return TDelivery{false};
}

void THttpPostEndpoint::AbortDeliveries() { abort_.Abort(); }

void THttpPostEndpoint::Close() {
  closed_ = true;
  worker_.Stop();
}

}  // namespace tarvex
