// The HTTP POST endpoint kind: a sender that delivers each block as the body
// of one POST to its URL, with the configured user agent, content type and
// extra header lines. A check starts a send thread only when none runs.
//
// A POST runs on the send thread without any shared lock, bounded by the
// HTTP client's time limits, so a slow server holds up only this sender.
// What its answer makes of the block:
//
//   answer                                   | outcome
//   -----------------------------------------+--------------------------------
//   2xx                                      | delivered
//   1xx, 3xx (not followed), 4xx other than  | this block failed: counted not
//   the ones below, anything else            | delivered, line "answered <s>"
//   server not reached (name, connect, TLS)  | the peer takes no blocks: the
//                                            | block goes back, sender down,
//                                            | for as long as it lasts
//   went out, no answer within the exchange  | the peer takes no blocks, as
//   bound (time limit, reset, empty reply),  | above, while the block's 60 s
//   401, 403, 404, 405, 408, 429, 5xx        | last
//
// The 60 s of a head block start at its first try that went out and run on
// across tries (one that does not reach the server neither stops nor
// fails them); a try that went out after they passed fails the block with
// its last reason ("no answer in 10 s", "answered 503"), and the next block
// goes. So a server that never answers in time, or always refuses one
// block, cannot hold the sender down for good; such a block may have
// reached the server several times. The peer-takes-none line ("HTTP POST
// error" when not reached, else the reason) is written once per outage.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/worker_thread.h"
#include "relay/endpoint.h"
#include "relay/http_send.h"

namespace tarvex {

// What an HTTP status (0: no answer) makes of a POSTed block.
TOutcome PostOutcome(int status);

class THttpPostEndpoint final : public TDeliveringEndpoint {
 public:
  // How long a head block may be refused before it fails.
  static constexpr int64_t kRefusedForMs = 60000;

  explicit THttpPostEndpoint(TEndpointContext context);

  // Starts a send thread when none runs; true. Main thread.
  bool Open() override;
  // Not closed. Any thread.
  bool IsOpen() const override;
  // One POST of the block. The send thread.
  TDelivery Deliver(const TIpData& block) override;
  // A server that does not answer leaves the endpoint open: its head block
  // is tried again once per check.
  bool RetriedWhileDown() const override { return true; }
  // Ends the POST under way and every later one. Any thread.
  void AbortDeliveries() override;
  // Tells the send thread to end and ends the POST under way, so that the
  // process never waits for a slow server at its end. Main thread.
  void Close() override;

 private:
  // The server was not reached: the outage's one line.
  TDelivery TellOutage(const std::string& line);
  // The request went out and was refused or not answered at triedAtMs: the
  // outage's one line, and the head block's clock. Failed when that clock
  // has run out.
  TDelivery Refused(const TIpData& block, int64_t triedAtMs, const std::string& line);

  const std::vector<std::string> headers_;  // HttpClientAddHeaders, line by line
  const int64_t refusedForMs_;
  TWorkerSlot worker_;
  std::atomic<bool> closed_{false};
  THttpAbort abort_;
  // The send thread's own: whether the outage was told, and the head block
  // refused since refusedSinceMs_ (compared, never dereferenced).
  bool outageTold_ = false;
  const TIpData* refused_ = nullptr;
  TDateTime refusedTime_ = 0;
  int64_t refusedSinceMs_ = 0;
};

}  // namespace tarvex
