#include "relay/cl_listener.h"

#include "net/nxNetwork.h"
#include "relay/ip_endpoint.h"
#include "relay/listener_thread.h"
#include "relay/receive_path.h"

namespace tarvex {

std::shared_ptr<TProxyListener> TProxyListener::Create(int32_t index, const TConfigData& config,
                                                       std::vector<PSenderEntry>& senderList,
                                                       TThreadList<PIpData>& returnList,
                                                       TThreadList<PIpcMsg>& ipcMsgList) {
  return std::shared_ptr<TProxyListener>(new TProxyListener(index, config, senderList, returnList, ipcMsgList));
}

TProxyListener::TProxyListener(int32_t index, const TConfigData& config, std::vector<PSenderEntry>& senderList,
                               TThreadList<PIpData>& returnList, TThreadList<PIpcMsg>& ipcMsgList)
    : FConfig(config),
      FSenderList(senderList),
      FReturnList(returnList),
      FIpcMsgList(ipcMsgList),
      FIndex(index),
      FState(std::make_shared<TReceiveState>(index, config, senderList)) {
  FPollTimer = std::make_unique<TTimer>();
  FPollTimer->SetInterval(FConfig.HttpClient.HttpClientGetFreq * 1000);
  FPollTimer->SetOnTimer([this] { OnPollTimer(); });
  CreateEndpoint();
}

TProxyListener::~TProxyListener() { Close(); }

void TProxyListener::CreateEndpoint() {
  const std::string prefix = "RECEIVER_" + std::to_string(FIndex) + ": ";
  // The callbacks hold the receive path, never the receiver itself.
  std::shared_ptr<TReceiveState> state = FState;
  TConnectionOnData onData = [state](TConnection*, const uint8_t* data, int32_t size, int32_t, uint32_t,
                                     int32_t) { state->DataReceived(data, size); };

  switch (FConfig.Protocol) {
    case protUdp:
    case protTcp:
      MakeIpEndpoint(FConfig, prefix, std::move(onData), FServer, FClient);
      break;
    case protSerial:
      // The port object is shared with the configuration; reading it comes
      // with the serial endpoints.
      FSerial = FConfig.Serial;
      break;
    case protIpc:
      // The IPC server comes with the IPC endpoints.
      break;
    default:
      break;
  }
}

bool TProxyListener::ThreadRunning() const { return FListenerThread && !FListenerThread->Finished(); }

bool TProxyListener::Open() {
  if (FClosed) return false;
  switch (FConfig.Protocol) {
    case protUdp:
    case protTcp:
      return FConfig.bIpServer ? OpenServer() : OpenClient();
    case protSerial:
      // No serial port layer yet: the port does not open.
      AddLog("Receiver_" + std::to_string(FIndex) + ": open serial IF failed");
      return true;
    default:
      // IPC and HTTP receivers come with those endpoints.
      return false;
  }
}

bool TProxyListener::OpenServer() {
  if (!FServer) return false;
  if (FServer->Active()) {
    if (!ThreadRunning()) StartThreads();
    return false;
  }
  OpenIpServer(FConfig, *FServer);
  if (FServer->Active()) StartThreads();
  return true;
}

bool TProxyListener::OpenClient() {
  if (!FClient) return false;
  if (FClient->Active()) {
    if (!ThreadRunning()) StartThreads();
    return false;
  }
  OpenIpClient(FConfig, *FClient, true);
  if (FClient->Active()) StartThreads();
  return true;
}

bool TProxyListener::StartThreads() {
  switch (FConfig.Protocol) {
    case protIpc:
    case protHttp:
      // The IPC thread and the HTTP server come with those endpoints.
      break;
    default: {
      if (FListenerThread) FListenerThread->Terminate();
      FListenerThread.reset();
      std::weak_ptr<TClient> client;
      std::weak_ptr<TServer> server;
      if (FClient && FClient->Active())
        client = FClient;
      else if (FServer && FServer->Active())
        server = FServer;
      else
        break;  // a serial port never opens yet
      FListenerThread = TWorkerThread::Make<TListenerThread>(FIndex, client, server, nullptr, FConfig, FReturnList);
      FListenerThread->Start();
      break;
    }
  }
  return true;
}

void TProxyListener::Close() {
  if (FClosed) return;
  FClosed = true;
  FPollTimer.reset();
  // From here on no block is handled and the input processor is unloaded.
  FState->Shut();
  for (auto* t : {&FListenerThread, &FIpcThread, &FHttpDaemon}) {
    if (*t) (*t)->Terminate();
    t->reset();
  }
  // Without GlobalLock: freeing a connection waits for its callbacks, and
  // those may be waiting for GlobalLock. A write-back thread in the middle
  // of a pass keeps its endpoint until the pass is over, then ends.
  FServer.reset();
  FClient.reset();
  FSerial.reset();
  FStream.clear();
  CloseIpc();
}

void TProxyListener::CloseIpc() {
  FIpcConnected = false;
  FIpcServer = nullptr;
}

bool TProxyListener::IsActive() {
  if (FConfig.bIpServer) return FServer && FServer->Active();
  return FClient && FClient->Active();
}

void TProxyListener::SendKeepAlive() {
  if (FClient && FClient->Active() && FClient->PeerKnown()) FClient->SendString("a");
}

void TProxyListener::DataReceived(const void* data, int32_t len) { FState->DataReceived(data, len); }

int64_t TProxyListener::MsgCnt() const { return FState->MsgCnt; }
int64_t TProxyListener::MsgData() const { return FState->MsgData; }
TDateTime TProxyListener::LastRecv() const { return FState->LastRecv; }
void TProxyListener::SetLastRecv(TDateTime value) { FState->LastRecv = value; }
void TProxyListener::SetMsgCnt(int64_t value) { FState->MsgCnt = value; }
void TProxyListener::SetMsgData(int64_t value) { FState->MsgData = value; }

void TProxyListener::OnSerialStatus(int32_t reason, const std::string& value) {
  std::string text;
  if (reason == 0)  // HR_SerialClose
    text = value + " closed";
  else if (reason == 1)  // HR_Connect
    text = value + " connected";
  else if (reason == 6)  // HR_Wait
    text = value;
  if (!text.empty()) AddLog("Receiver: " + text);
}

void TProxyListener::OnHttpLog(PLogListEntry entry) {
  if (entry) AddLog(entry->Msg);
}

void TProxyListener::OnHttpData(const std::string& body) {
  DataReceived(body.data(), static_cast<int32_t>(body.size()));
}

void TProxyListener::OnThreadData(const TIpData* data) {
  // Ending the HTTP GET thread after its block comes with the HTTP polling.
  if (data && !data->Data.empty()) DataReceived(data->Data.data(), data->Len());
}

void TProxyListener::OnPollTimer() {
  // HTTP GET polling comes with the HTTP endpoints.
}

}  // namespace tarvex
