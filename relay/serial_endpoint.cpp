#include "relay/serial_endpoint.h"

namespace tarvex {

TSerialEndpoint::TSerialEndpoint(TEndpointContext context, TEndpointRole role)
    : TPortEndpoint(std::move(context)), role_(role), serial_(Context().Config.Serial) {}

bool TSerialEndpoint::IsOpen() const { return false; }  // STUB: no serial port layer yet

void TSerialEndpoint::OpenPort() {
  // STUB: no serial port layer yet: the port does not open.
  if (role_ == TEndpointRole::Receiver)
    AddLog("Receiver_" + std::to_string(Context().Index) + ": open serial IF failed");
  else
    AddLog("Sender: open serial IF failed");
}

TDelivery TSerialEndpoint::Deliver(const TIpData&) {
  if (role_ == TEndpointRole::Receiver && !Context().Config.Duplex) return TDelivery{false, false, true};
  // STUB: a port that never opens gets no worker, so nothing reaches this.
  return TDelivery{false};
}

void TSerialEndpoint::OnSerialStatus(int32_t reason, const std::string& value) {
  std::string text;
  switch (reason) {
    case 0:  // HR_SerialClose
      text = value + " closed";
      break;
    case 1:  // HR_Connect
      text = value + " connected";
      break;
    case 6:  // HR_Wait
      text = value;
      break;
    default:
      if (role_ == TEndpointRole::Sender) text = "[" + std::to_string(reason) + "] - " + value;
      break;
  }
  if (text.empty()) return;
  AddLog((role_ == TEndpointRole::Receiver ? "Receiver: " : "SERIAL-IF: ") + text);
}

}  // namespace tarvex
