// The serial endpoint kind: a receiver's or sender's serial port.
//
// The port (a TLazSerial on the settings shared with the configuration) is
// opened by the check timer until it opens, and again after the device
// vanished; its events run on the main thread. Received input is collected
// into blocks for OnBlock (in line mode each line a block, every complete
// one of an event in its order): a receiver's input always, a sender's
// answers only with Duplex. An over-long line is dropped through its line
// end, with one line "RECEIVER_n: line too long [bytes] dropped" (or
// "SENDER_n: ").
// The worker writes blocks to the port: a sender's blocks, and a receiver's
// answers with Duplex. A device that does not open or refuses its settings
// is told once per reason, with its name and the reason, through the
// refusal rule (relay/endpoint_refusal.h), together with the line
// "Receiver_n: open serial IF failed" (a sender's "Sender: open serial IF
// failed"); the port's own status line for that failure is not repeated.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/lazserial.h"
#include "relay/endpoint_refusal.h"
#include "relay/port_endpoint.h"
#include "relay/serial_input.h"

namespace tarvex {

class TSerialEndpoint final : public TPortEndpoint {
 public:
  // Makes the port, closed. Main thread.
  TSerialEndpoint(TEndpointContext context, TEndpointRole role);

  bool IsOpen() const override;
  // Writes the block to the port: delivered when the port took all of it,
  // failed when it took a part, the peer takes none when it took nothing.
  // The worker thread.
  TDelivery Deliver(const TIpData& block) override;
  // A receiver without Duplex takes no answers: they stay for the other
  // receivers and its write-back thread ends.
  bool TakesBlocks() const override;
  // A line that took nothing (held by flow control) leaves the port open:
  // its head block is tried again once per check.
  bool RetriedWhileDown() const override { return true; }
  // Closes the port once the line took what the driver holds for it, or
  // at notAfterMs. Main thread.
  void FinishOutput(int64_t notAfterMs) override;
  // Stops the worker and releases the port. Main thread.
  void Close() override;

 protected:
  void OpenPort() override;

 private:
  // One line for the bytes of an over-long line, none for 0.
  static void ReportDrop(const std::string& prefix, uint64_t bytes);

  const TEndpointRole role_;
  std::unique_ptr<TLazSerial> port_;  // main thread
  TEndpointRefusal refusal_;          // main thread
  // Set while the port opens, so that its status handler leaves the
  // failure to the refusal rule; main thread.
  const std::shared_ptr<bool> opening_ = std::make_shared<bool>(false);
  // Shared with the port's receive handler; main thread.
  const std::shared_ptr<TSerialCollector> collector_ = std::make_shared<TSerialCollector>();
  // The open device, for the worker; replaced on each opening.
  mutable std::mutex deviceMutex_;
  std::shared_ptr<TSerialDevice> device_;
};

// The status line of a port event, "" for none: a receiver's "Receiver: "
// lines tell closing, connecting and waiting only; a sender's "SERIAL-IF: "
// lines tell every reason.
std::string SerialStatusLine(TEndpointRole role, THookSerialReason reason, const std::string& value);

}  // namespace tarvex
