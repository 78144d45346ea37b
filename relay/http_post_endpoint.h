// The HTTP POST endpoint kind: a sender that delivers each block as the body
// of one POST to its URL; every Open replaces its send thread.
//
// STUB: there is no HTTP client use yet; no send thread starts and the
// blocks wait in the sender's queue.
#pragma once

#include "relay/endpoint.h"

namespace tarvex {

class THttpPostEndpoint final : public TEndpoint {
 public:
  explicit THttpPostEndpoint(TEndpointContext context);

  bool Open() override;
  bool IsOpen() const override;
  TDelivery Deliver(const TIpData& block) override;
  void Close() override;
};

}  // namespace tarvex
