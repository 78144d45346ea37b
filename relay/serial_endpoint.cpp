#include "relay/serial_endpoint.h"

#include "relay/serial_input.h"

namespace tarvex {

void TSerialEndpoint::ReportDrop(const std::string& prefix, uint64_t bytes) {
  if (bytes > 0) AddLog(prefix + "line too long [" + std::to_string(bytes) + "] dropped");
}

TSerialEndpoint::TSerialEndpoint(TEndpointContext context, TEndpointRole role)
    : TPortEndpoint(std::move(context)),
      role_(role),
      port_(std::make_unique<TLazSerial>(Context().Config.Serial)),
      refusal_(Context().StatusPrefix) {
  const TConfigData& config = Context().Config;
  // The handlers hold copies only, never the endpoint or its owner.
  port_->OnStatus = [role, opening = opening_](TLazSerial&, THookSerialReason reason, const std::string& value) {
    if (reason == HR_Wait && *opening) return;
    const std::string line = SerialStatusLine(role, reason, value);
    if (!line.empty()) AddLog(line);
  };
  // A sender without Duplex reads no answers: its port has no receive handler.
  if (role == TEndpointRole::Receiver || config.Duplex) {
    TSerialSink sink;
    sink.Block = [onBlock = Context().OnBlock](const std::string& block) {
      if (onBlock) onBlock(block.data(), static_cast<int32_t>(block.size()));
    };
    sink.Dropped = [prefix = Context().StatusPrefix](uint64_t bytes) { ReportDrop(prefix, bytes); };
    port_->OnRxData = [sink = std::move(sink), timeout = config.RcvTimeOut, collector = collector_](TLazSerial& port) {
      collector->Collect(port, timeout, sink);
    };
  }
}

bool TSerialEndpoint::IsOpen() const {
  // The device of the last opening, not the port: any thread may ask.
  std::lock_guard<std::mutex> g(deviceMutex_);
  return device_ && device_->Usable();
}

void TSerialEndpoint::OpenPort() {
  if (!port_) return;
  // The rest of a line that was being dropped went with the last opening.
  port_->CloseLost();
  ReportDrop(Context().StatusPrefix, collector_->EndDrop());
  *opening_ = true;
  const bool opened = port_->Open();
  *opening_ = false;
  {
    std::lock_guard<std::mutex> g(deviceMutex_);
    device_ = port_->Device();
  }
  if (opened) {
    refusal_.Opened();
    return;
  }
  const std::string known = role_ == TEndpointRole::Receiver
                                ? "Receiver_" + std::to_string(Context().Index) + ": open serial IF failed"
                                : "Sender: open serial IF failed";
  refusal_.Refuse("open " + port_->Settings().Device + ": " + port_->OpenError(), {known});
}

bool TSerialEndpoint::TakesBlocks() const { return role_ == TEndpointRole::Sender || Context().Config.Duplex; }

TDelivery TSerialEndpoint::Deliver(const TIpData& block) {
  std::shared_ptr<TSerialDevice> dev;
  {
    std::lock_guard<std::mutex> g(deviceMutex_);
    dev = device_;
  }
  // A device that vanished takes nothing: the block waits for the port to
  // open again.
  if (!dev || !dev->Usable()) return TDelivery{TOutcome::PeerGone};
  const int32_t written = dev->Write(block.Data.data(), block.Len());
  if (written == block.Len()) return TDelivery{TOutcome::Delivered};
  // Nothing reached the line: the block waits. Part of it did: sent again
  // it would reach the peer twice, so it counts as not delivered.
  return TDelivery{written <= 0 ? TOutcome::PeerGone : TOutcome::Failed};
}

void TSerialEndpoint::FinishOutput(int64_t notAfterMs) {
  if (port_) port_->Close(notAfterMs);
}

void TSerialEndpoint::Close() {
  TPortEndpoint::Close();
  ReportDrop(Context().StatusPrefix, collector_->EndDrop());
  {
    std::lock_guard<std::mutex> g(deviceMutex_);
    device_.reset();
  }
  // The port and its events belong to the main thread: released here, not
  // by a worker that may hold the endpoint last.
  port_.reset();
}

std::string SerialStatusLine(TEndpointRole role, THookSerialReason reason, const std::string& value) {
  const bool receiver = role == TEndpointRole::Receiver;
  std::string text;
  switch (reason) {
    case HR_SerialClose:
      text = value + " closed";
      break;
    case HR_Connect:
      text = value + " connected";
      break;
    case HR_Wait:
      text = value;
      break;
    default:
      if (!receiver) text = "[" + std::to_string(reason) + "] - " + value;
      break;
  }
  if (text.empty()) return "";
  return (receiver ? "Receiver: " : "SERIAL-IF: ") + text;
}

}  // namespace tarvex
