// The HTTP POST endpoint kind: a sender that delivers each block as the body
// of one POST to its URL, with the configured user agent, content type and
// extra header lines. Every Open replaces its send thread; the old one
// finishes its pass and ends.
//
// A POST runs on the send thread without any shared lock, bounded by the
// HTTP client's time limits, so a slow server holds up only this sender. An
// exchange that completes counts as sent whatever the status; one that gets
// no answer is logged, counted as not delivered, and makes the endpoint
// down: it takes no block until a connect to the URL's host and port
// succeeds, which each new send thread (so each check) tries first.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "common/worker_thread.h"
#include "relay/endpoint.h"
#include "relay/http_send.h"

namespace tarvex {

class THttpPostEndpoint final : public TDeliveringEndpoint {
 public:
  explicit THttpPostEndpoint(TEndpointContext context);

  // Starts a new send thread in place of the old one; true. Main thread.
  bool Open() override;
  // Not closed and not down. Any thread.
  bool IsOpen() const override;
  // While down: one connect to the URL's host and port, which ends the
  // down state when it succeeds. The send thread.
  bool ReadyToDeliver() override;
  // One POST of the block. The send thread.
  TDelivery Deliver(const TIpData& block) override;
  // Ends the POST under way and every later one. Any thread.
  void AbortDeliveries() override;
  // Tells the send thread to end. Main thread.
  void Close() override;

 private:
  const std::vector<std::string> headers_;  // HttpClientAddHeaders, line by line
  TWorkerSlot worker_;
  std::atomic<bool> closed_{false};
  // From a POST that got no answer until a connect succeeds.
  std::atomic<bool> down_{false};
  THttpAbort abort_;
};

}  // namespace tarvex
