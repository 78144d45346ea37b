// The HTTP poll endpoint kind: a receiver in client role that fetches its
// URL with GET every HttpClientGetFreq seconds (at least one), each GET on a
// THttpGetListenerThread of its own, and hands a non-empty body to the
// receive path.
//
// Every tick tells the previous GET thread to terminate (it finishes its
// request and discards the body) and starts a new one, so a server slower
// than the interval has several requests running; only the newest one's
// body is relayed. Close stops the timer; GET threads still running end by
// themselves, and the receive path ignores what they deliver after Close.
#pragma once

#include <memory>

#include "relay/endpoint.h"

namespace tarvex {

class TTimer;
struct TNewestGetThread;

class THttpPollEndpoint final : public TEndpoint {
 public:
  explicit THttpPollEndpoint(TEndpointContext context);
  ~THttpPollEndpoint() override;

  // Enables the poll timer (an enabled timer keeps its period); true. Main thread.
  bool Open() override;
  // Whether the poll timer runs. Main thread.
  bool IsOpen() const override;
  // An HTTP receiver has no answers to write back.
  TDelivery Deliver(const TIpData& block) override;
  // Stops the poll timer. Main thread.
  void Close() override;

 private:
  void OnPollTimer();

  std::unique_ptr<TTimer> pollTimer_;  // main thread
  const std::shared_ptr<TNewestGetThread> newest_;  // shared with the GET threads
};

}  // namespace tarvex
