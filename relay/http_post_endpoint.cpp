#include "relay/http_post_endpoint.h"

#include <exception>

#include "common/datetime.h"
#include "common/string_util.h"

namespace tarvex {
namespace {
// Tests shorten the 60 s a refused head block is tried (TARVEX_POST_REFUSED_MS).
int64_t RefusedForMs() {
  int64_t ms = 0;
  if (EnvDecimal("TARVEX_POST_REFUSED_MS", 1, THttpPostEndpoint::kRefusedForMs, ms)) return ms;
  return THttpPostEndpoint::kRefusedForMs;
}
}  // namespace

TOutcome PostOutcome(int status) {
  if (status >= 200 && status < 300) return TOutcome::Delivered;
  // The server's state or set-up, not the block: another try may pass.
  switch (status) {
    case 0:
    case 401:
    case 403:
    case 404:
    case 405:
    case 408:
    case 429:
      return TOutcome::PeerGone;
    default:
      return status >= 500 && status < 600 ? TOutcome::PeerGone : TOutcome::Failed;
  }
}

THttpPostEndpoint::THttpPostEndpoint(TEndpointContext context)
    : TDeliveringEndpoint(std::move(context)),
      headers_(SplitHeaderLines(Context().Config.HttpClient.HttpClientAddHeaders)),
      refusedForMs_(RefusedForMs()) {}

bool THttpPostEndpoint::Open() {
  if (closed_) return false;
  // A POST that waits for its server keeps its thread: no second one.
  if (!worker_.Running() && Context().MakeWorker) worker_.Replace(Context().MakeWorker(WeakSelf()));
  return true;
}

bool THttpPostEndpoint::IsOpen() const { return !closed_; }

TDelivery THttpPostEndpoint::Deliver(const TIpData& block) {
  // Ended by the shutdown: not sent, and said so there.
  if (abort_.Aborted()) return TDelivery{TOutcome::PeerGone};
  const THttpClientConfig& c = Context().Config.HttpClient;
  const std::string line = TrafficTime(block.Time) + " >> out_" + std::to_string(Context().Index) + " HTTP POST ";
  const int64_t triedAtMs = MonotonicMs();
  int status = 0;
  bool wentOut = false;
  std::string noAnswer;
  try {
    THttpSend http;
    http.Document = block.Data;
    http.UserAgent = c.HttpClientUserAgent;
    http.MimeType = c.HttpClientMimeType;
    http.Headers = headers_;
    http.AbortBy = &abort_;
    // A response too large to keep still carries its status.
    if (http.HttpMethod("POST", c.HttpClientUrl) || http.TooLarge()) {
      status = http.ResultCode();
    } else {
      wentOut = http.WentOut();
      noAnswer = http.TimedOut() ? "no answer in " + std::to_string(THttpSend::kTotalTimeoutMs / 1000) + " s"
                                 : "no answer: " + http.ErrorText();
    }
  } catch (const std::exception&) {
    AddLog(line + "general error");
    return TDelivery{TOutcome::Failed};
  }
  if (abort_.Aborted()) return TDelivery{TOutcome::PeerGone};
  const TOutcome outcome = PostOutcome(status);
  if (outcome == TOutcome::PeerGone) {
    // Not reached: the server has nothing of the block, which waits for as
    // long as the outage lasts.
    if (status == 0 && !wentOut) return TellOutage(line + "error");
    return Refused(block, triedAtMs, status == 0 ? line + noAnswer : line + "answered " + std::to_string(status));
  }
  outageTold_ = false;
  refused_ = nullptr;
  if (outcome == TOutcome::Failed) AddLog(line + "answered " + std::to_string(status));
  return TDelivery{outcome};
}

TDelivery THttpPostEndpoint::TellOutage(const std::string& line) {
  if (!outageTold_) AddLog(line);
  outageTold_ = true;
  return TDelivery{TOutcome::PeerGone};
}

TDelivery THttpPostEndpoint::Refused(const TIpData& block, int64_t triedAtMs, const std::string& line) {
  if (refused_ != &block || refusedTime_ != block.Time) {
    refused_ = &block;
    refusedTime_ = block.Time;
    refusedSinceMs_ = triedAtMs;
  } else if (MonotonicMs() - refusedSinceMs_ >= refusedForMs_) {
    refused_ = nullptr;
    AddLog(line);
    return TDelivery{TOutcome::Failed};
  }
  return TellOutage(line);
}

void THttpPostEndpoint::AbortDeliveries() { abort_.Abort(); }

void THttpPostEndpoint::Close() {
  closed_ = true;
  worker_.Stop();
  abort_.Abort();
}

}  // namespace tarvex
