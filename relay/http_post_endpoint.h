// The HTTP POST endpoint kind: a sender that delivers each block as the body
// of one POST to its URL, with the configured user agent, content type and
// extra header lines. Every Open replaces its send thread; the old one
// finishes its pass and ends.
//
// A POST runs on the send thread without any shared lock, bounded by the
// HTTP client's time limits, so a slow server holds up only this sender. An exchange that completes counts as sent whatever
// the status; one that does not is logged and the block dropped.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "common/worker_thread.h"
#include "relay/http_send.h"
#include "relay/endpoint.h"

namespace tarvex {

class THttpPostEndpoint final : public TDeliveringEndpoint {
 public:
  explicit THttpPostEndpoint(TEndpointContext context);

  // Starts a new send thread in place of the old one; true. Main thread.
  bool Open() override;
  // True until Close. Any thread.
  bool IsOpen() const override;
  // One POST of the block. The send thread.
  TDelivery Deliver(const TIpData& block) override;
  // Tells the send thread to end and aborts the POST under way, so that
  // the process never waits for a slow server at its end. Main thread.
  void Close() override;

 private:
  const std::vector<std::string> headers_;  // HttpClientAddHeaders, line by line
  THttpAbort abort_;  // every POST of this endpoint
  TWorkerSlot worker_;
  std::atomic<bool> closed_{false};
};

}  // namespace tarvex
