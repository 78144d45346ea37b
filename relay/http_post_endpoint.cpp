#include "relay/http_post_endpoint.h"

#include <exception>

#include "relay/http_send.h"

namespace tarvex {

THttpPostEndpoint::THttpPostEndpoint(TEndpointContext context)
    : TDeliveringEndpoint(std::move(context)), headers_(SplitHeaderLines(Context().Config.HttpClient.HttpClientAddHeaders)) {}

bool THttpPostEndpoint::Open() {
  if (closed_) return false;
  if (Context().MakeWorker) worker_.Replace(Context().MakeWorker(WeakSelf()));
  return true;
}

bool THttpPostEndpoint::IsOpen() const { return !closed_; }

TDelivery THttpPostEndpoint::Deliver(const TIpData& block) {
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
    AddLog(line + " HTTP POST error");
  } catch (const std::exception&) {
    AddLog(line + " HTTP POST general error");
  }
  return TDelivery{false};
}

void THttpPostEndpoint::Close() {
  closed_ = true;
  worker_.Stop();
  abort_.Abort();
}

}  // namespace tarvex
