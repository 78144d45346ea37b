// The HTTP server endpoint kind: a receiver in server role whose HTTP(S)
// daemon hands each request body to the receive path.
//
// STUB: there is no HTTP daemon yet; such a receiver opens nothing.
#pragma once

#include <string>

#include "relay/endpoint.h"

namespace tarvex {

class THttpServerEndpoint final : public TEndpoint {
 public:
  explicit THttpServerEndpoint(TEndpointContext context);

  bool Open() override;
  bool IsOpen() const override;
  // An HTTP receiver has no answers to write back.
  TDelivery Deliver(const TIpData& block) override;
  void Close() override;

  // A log entry of the daemon, written as its text alone. Handler threads.
  void OnHttpLog(PLogListEntry entry);
  // A request body of the daemon. Handler threads.
  void OnHttpData(const std::string& body);
};

}  // namespace tarvex
