// The serial endpoint kind: a receiver's or sender's serial port.
//
// STUB: there is no serial port layer yet, so the port never opens; Open
// logs the role's "open serial IF failed" line on every try, as the serial
// endpoints will when their port does not open.
#pragma once

#include <string>

#include "relay/port_endpoint.h"

namespace tarvex {

class TSerialEndpoint final : public TPortEndpoint {
 public:
  TSerialEndpoint(TEndpointContext context, TEndpointRole role);

  bool IsOpen() const override;
  // A receiver without Duplex refuses answers (they stay for the other
  // receivers and its write-back thread ends).
  TDelivery Deliver(const TIpData& block) override;

  // The port's status event as a line: "Receiver: ..." or "SERIAL-IF: ...".
  // Main thread.
  void OnSerialStatus(int32_t reason, const std::string& value);

 protected:
  void OpenPort() override;

 private:
  const TEndpointRole role_;
  PSerialPort serial_;  // shared with the configuration
};

}  // namespace tarvex
