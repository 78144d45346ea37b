// The endpoint kind of a configuration that cannot work whatever happens
// (a Protocol of no kind, a port key out of range): it never opens, and its
// first opening says why, once (relay/endpoint_refusal.h).
#pragma once

#include <string>

#include "relay/endpoint.h"
#include "relay/endpoint_refusal.h"

namespace tarvex {

class TRefusedEndpoint final : public TEndpoint {
 public:
  TRefusedEndpoint(TEndpointContext context, std::string reason)
      : TEndpoint(std::move(context)), reason_(std::move(reason)), refusal_(Context().StatusPrefix) {}

  // Says why, the first time only; opens nothing. Main thread.
  bool Open() override {
    refusal_.Refuse(reason_);
    return false;
  }
  bool IsOpen() const override { return false; }
  void Close() override {}

 private:
  const std::string reason_;
  TEndpointRefusal refusal_;
};

}  // namespace tarvex
