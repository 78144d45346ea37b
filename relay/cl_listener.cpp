#include "relay/cl_listener.h"

#include "relay/endpoint_factory.h"
#include "relay/listener_thread.h"
#include "relay/receive_path.h"

namespace tarvex {

std::shared_ptr<TProxyListener> TProxyListener::Create(int32_t index, const TConfigData& config,
                                                       std::vector<PSenderEntry>& senderList,
                                                       TThreadList<PIpData>& returnList,
                                                       TThreadList<PIpcMsg>& ipcMsgList,
                                                       std::shared_ptr<TNameLookups> names) {
  return std::shared_ptr<TProxyListener>(
      new TProxyListener(index, config, senderList, returnList, ipcMsgList, std::move(names)));
}

TProxyListener::TProxyListener(int32_t index, const TConfigData& config, std::vector<PSenderEntry>& senderList,
                               TThreadList<PIpData>& returnList, TThreadList<PIpcMsg>& ipcMsgList,
                               std::shared_ptr<TNameLookups> names)
    : FState(std::make_shared<TReceiveState>(index, config, senderList)) {
  TEndpointContext ctx;
  ctx.Index = index;
  ctx.Config = config;
  ctx.StatusPrefix = "RECEIVER_" + std::to_string(index) + ": ";
  // The endpoint's callbacks and threads hold the receive path, never the receiver.
  ctx.OnBlock = [state = FState](const void* data, int32_t len) { state->DataReceived(data, len); };
  ctx.MakeWorker = [index, returns = &returnList,
                   pacer = TListenerThread::MakePacer()](std::weak_ptr<TDeliveringEndpoint> endpoint) {
    return std::static_pointer_cast<TWorkerThread>(
        TWorkerThread::Make<TListenerThread>(index, std::move(endpoint), *returns, pacer));
  };
  ctx.OfferBlock = [state = FState](const void* data, int32_t len) { return state->OfferBlock(data, len); };
  ctx.OnOwnedBlock = [state = FState](std::string&& block) { state->DataReceived(std::move(block)); };
  ctx.IpcMsgList = &ipcMsgList;
  ctx.Names = std::move(names);
  FEndpoint = MakeEndpoint(TEndpointRole::Receiver, std::move(ctx));
}

TProxyListener::~TProxyListener() { Close(); }

bool TProxyListener::Open() {
  if (!FEndpoint) return false;  // closed
  return FEndpoint->Open();
}

void TProxyListener::Close() {
  // From here on no block is handled and the input processor is unloaded;
  // a receiver closed before is shut already and holds no endpoint.
  FState->Shut();
  // Without GlobalLock: freeing a connection waits for its callbacks, and
  // those may be waiting for GlobalLock. A write-back thread in the middle
  // of a pass keeps the endpoint until the pass is over, then ends.
  if (!FEndpoint) return;
  FEndpoint->Close();
  FEndpoint.reset();
}

void TProxyListener::FinishOutput(int64_t notAfterMs) {
  if (FEndpoint) FEndpoint->FinishOutput(notAfterMs);
}

bool TProxyListener::IsActive() { return FEndpoint && FEndpoint->IsOpen(); }

void TProxyListener::SendKeepAlive() {
  if (FEndpoint) FEndpoint->SendKeepAlive();
}

std::shared_ptr<TUnrelayed> TProxyListener::Unrelayed() const {
  return FEndpoint ? FEndpoint->Unrelayed() : nullptr;
}

void TProxyListener::DataReceived(const void* data, int32_t len) { FState->DataReceived(data, len); }

std::function<uint64_t()> TProxyListener::RefusedCount() const {
  return [state = FState] { return state->TakeRefused(); };
}

int64_t TProxyListener::MsgCnt() const { return FState->MsgCnt; }
int64_t TProxyListener::MsgData() const { return FState->MsgData; }
TDateTime TProxyListener::LastRecv() const { return FState->LastRecv; }
void TProxyListener::SetLastRecv(TDateTime value) { FState->LastRecv = value; }
void TProxyListener::SetMsgCnt(int64_t value) { FState->MsgCnt = value; }
void TProxyListener::SetMsgData(int64_t value) { FState->MsgData = value; }

}  // namespace tarvex
