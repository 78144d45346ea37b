// The HTTP poll endpoint kind: a receiver in client role that fetches its
// URL with GET every HttpClientGetFreq seconds, each GET on a thread of its
// own, and hands a non-empty body to the receive path.
//
// STUB: there is no HTTP client use yet; the poll timer is never enabled.
#pragma once

#include <memory>

#include "relay/endpoint.h"

namespace tarvex {

class TTimer;

class THttpPollEndpoint final : public TEndpoint {
 public:
  explicit THttpPollEndpoint(TEndpointContext context);
  ~THttpPollEndpoint() override;

  bool Open() override;
  bool IsOpen() const override;
  // An HTTP receiver has no answers to write back.
  TDelivery Deliver(const TIpData& block) override;
  void Close() override;

 private:
  void OnPollTimer();

  std::unique_ptr<TTimer> pollTimer_;  // HttpClientGetFreq s; main thread
};

}  // namespace tarvex
