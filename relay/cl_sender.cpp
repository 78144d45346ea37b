/*
 * Builds a configured sender around an endpoint and a shared statistics record. The constructor
 * fills an endpoint context whose callbacks capture only the return list, the statistics, the
 * configuration and the queue, never the sender, and then lets MakeEndpoint create the endpoint.
 * Open, shutdown and close are passed on to the endpoint while the sender holds one. The counters
 * live in the shared TSenderStats, so the send thread and the closure from NotDeliveredCount keep
 * working after the sender is gone.
 */
#include "relay/cl_sender.h"

#include "relay/endpoint_factory.h"
#include "relay/sender_thread.h"

namespace tarvex {

std::shared_ptr<TProxySender> TProxySender::Create(int32_t index, const TConfigData& config, PIpDataList queue,
                                                   TThreadList<PIpData>& returnList,
                                                   std::shared_ptr<TNameLookups> names) {
  return std::shared_ptr<TProxySender>(
      new TProxySender(index, config, std::move(queue), returnList, std::move(names)));
}

TProxySender::TProxySender(int32_t index, const TConfigData& config, PIpDataList queue,
                           TThreadList<PIpData>& returnList, std::shared_ptr<TNameLookups> names)
    : FReturnList(returnList), FQueue(queue), FStats(std::make_shared<TSenderStats>()) {
  FStats->LastSend = Now();
  TEndpointContext ctx;
  ctx.Index = index;
  ctx.Config = config;
  ctx.StatusPrefix = "SENDER_" + std::to_string(index) + ": ";
  // The endpoint's callbacks and the send thread hold nothing of the
  // sender, so they stay valid whatever outlives whom.
  ctx.OnBlock = [returns = &returnList](const void* data, int32_t len) {
    tarvex::DataReceivedBack(*returns, data, len);
  };
  // FQueue was already copied from queue in the initializer list, so this capture can move the
  // parameter and both still hold the queue. A send thread is made only when there is a queue;
  // otherwise the factory returns an empty pointer. The thread gets the endpoint only as a
  // weak_ptr.
  ctx.MakeWorker = [stats = FStats, config, queue = std::move(queue), index](std::weak_ptr<TDeliveringEndpoint> endpoint) {
    std::shared_ptr<TWorkerThread> thread;
    if (queue) thread = TWorkerThread::Make<TSenderThread>(stats, std::move(endpoint), config, queue, index);
    return thread;
  };
  ctx.OnOpened = [stats = FStats] { stats->Health.Opened(); };
  ctx.Names = std::move(names);
  FEndpoint = MakeEndpoint(TEndpointRole::Sender, std::move(ctx));
}

bool TProxySender::IsOpen() const { return FEndpoint && FEndpoint->IsOpen(); }

TProxySender::~TProxySender() {
  // A send thread in the middle of a pass keeps the endpoint until the pass
  // is over; it then finds it gone and ends.
  if (FEndpoint) FEndpoint->Close();
  FEndpoint.reset();
}

// Returns true whether or not there is an endpoint and whatever its Open did.
bool TProxySender::Open() {
  if (FEndpoint) FEndpoint->Open();
  return true;
}

TSenderState TProxySender::State() const { return SenderState(*FStats, FEndpoint.get(), FQueue.get()); }

void TProxySender::AbortDeliveries() {
  if (FEndpoint) FEndpoint->AbortDeliveries();
}

void TProxySender::FinishOutput(int64_t notAfterMs) {
  if (FEndpoint) FEndpoint->FinishOutput(notAfterMs);
}

bool TProxySender::Delivering() const { return FStats->InFlight.load() > 0; }

size_t TProxySender::TakeLeftovers() { return tarvex::TakeLeftovers(FQueue.get(), *FStats); }

std::function<uint64_t()> TProxySender::NotDeliveredCount() const {
  // exchange(0) hands back the count gathered since the last call and resets it, so each one is
  // told once: 3 gathered gives 3, and an immediate second call gives 0.
  return [stats = FStats] { return stats->NotDeliveredToTell.exchange(0); };
}

// Without a queue nothing can be waiting, so the count is 0.
size_t TProxySender::Undelivered() const { return FQueue ? tarvex::Undelivered(*FQueue, *FStats) : 0; }

int64_t TProxySender::MsgCnt() const { return FStats->MsgCnt; }
int64_t TProxySender::MsgData() const { return FStats->MsgData; }
TDateTime TProxySender::LastSend() const { return FStats->LastSend; }
void TProxySender::SetLastSend(TDateTime value) { FStats->LastSend = value; }
void TProxySender::SetMsgCnt(int64_t value) { FStats->MsgCnt = value; }
void TProxySender::SetMsgData(int64_t value) { FStats->MsgData = value; }

void TProxySender::DataReceivedBack(const void* data, int32_t len) { tarvex::DataReceivedBack(FReturnList, data, len); }

void DataReceivedBack(TThreadList<PIpData>& returnList, const void* data, int32_t len) {
  // Null data or a negative length is treated as an empty block, so both the log line and the
  // queued record are built from zero bytes.
  if (!data || len < 0) len = 0;
  const TDateTime time = Now();
  // Made before the record is queued: once queued it may be gone already.
  std::string line =
      TrafficLine(time, " << inc", std::string_view(static_cast<const char*>(data), static_cast<size_t>(len)), true);
  returnList.AddBounded(NewIpData(data, static_cast<size_t>(len), time), kReturnListBound);
  AddLog(std::move(line));
}

}  // namespace tarvex
