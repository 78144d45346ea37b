#include "relay/cl_sender.h"

#include "common/string_util.h"
#include "net/nxNetwork.h"
#include "relay/ip_endpoint.h"
#include "relay/sender_thread.h"

namespace tarvex {

std::shared_ptr<TProxySender> TProxySender::Create(int32_t index, const TConfigData& config, PIpDataList queue,
                                                   TThreadList<PIpData>& returnList) {
  return std::shared_ptr<TProxySender>(new TProxySender(index, config, std::move(queue), returnList));
}

TProxySender::TProxySender(int32_t index, const TConfigData& config, PIpDataList queue,
                           TThreadList<PIpData>& returnList)
    : FConfig(config),
      FIndex(index),
      FReturnList(returnList),
      FQueue(std::move(queue)),
      FStats(std::make_shared<TSenderStats>()) {
  FStats->LastSend = Now();
  FIpcTimer = std::make_unique<TTimer>();
  FIpcTimer->SetInterval(FConfig.iIpcTime * 1000);
  FIpcTimer->SetOnTimer([this] { OnIpcTimer(); });
  CreateEndpoint();
}

TProxySender::~TProxySender() {
  // The timer first, so that its handler cannot run on a half-freed sender.
  FIpcTimer.reset();
  if (FSenderThread) FSenderThread->Terminate();
  FSenderThread.reset();
  // A send thread in the middle of a pass keeps the endpoint until the pass
  // is over; it then finds it gone and ends.
  FClient.reset();
  FServer.reset();
  FSerial.reset();
  DisconnectIpc();
}

void TProxySender::CreateEndpoint() {
  const std::string prefix = "SENDER_" + std::to_string(FIndex) + ": ";
  // The callbacks hold nothing of the sender, so they stay valid whatever
  // outlives whom.
  TThreadList<PIpData>* returnList = &FReturnList;
  TConnectionOnData onData = [returnList](TConnection*, const uint8_t* data, int32_t size, int32_t, uint32_t,
                                          int32_t) { tarvex::DataReceivedBack(*returnList, data, size); };

  switch (FConfig.Protocol) {
    case protUdp:
    case protTcp:
      MakeIpEndpoint(FConfig, prefix, std::move(onData), FServer, FClient);
      break;
    case protSerial:
      // The port object is shared with the configuration; reading and
      // writing it come with the serial endpoints.
      FSerial = FConfig.Serial;
      break;
    case protIpc:
      CreateIpcClient();
      break;
    default:
      break;
  }
}

bool TProxySender::Open() {
  Connect();
  return true;
}

bool TProxySender::ThreadRunning() const { return FSenderThread && !FSenderThread->Finished(); }

void TProxySender::Connect() {
  switch (FConfig.Protocol) {
    case protUdp:
    case protTcp:
      if (FConfig.bIpServer) {
        if (!FServer) return;
        if (FServer->Active()) {
          if (!ThreadRunning()) StartSenderThread(false);
          return;
        }
        OpenIpServer(FConfig, *FServer);
        if (FServer->Active()) StartSenderThread(false);
      } else {
        if (!FClient) return;
        if (FClient->Active()) {
          if (!ThreadRunning()) StartSenderThread(false);
          return;
        }
        OpenIpClient(FConfig, *FClient, false);
        if (FClient->Active()) StartSenderThread(false);
      }
      break;
    case protSerial:
      // No serial port layer yet: the port does not open.
      AddLog("Sender: open serial IF failed");
      break;
    case protIpc:
    case protHttp:
      // The IPC client and the HTTP POST delivery come with those endpoints;
      // until then no send thread starts and the blocks wait in the queue.
      break;
    default:
      break;
  }
}

bool TProxySender::StartSenderThread(bool http) {
  if (FSenderThread) {
    FSenderThread->Terminate();
    FSenderThread.reset();
  }
  std::weak_ptr<TClient> client;
  std::weak_ptr<TServer> server;
  PSerialPort serial;
  void* ipc = nullptr;
  bool make = false;
  // One endpoint per sender, so one row holds. An open serial port gets its
  // row before the IPC one once the serial port layer exists.
  if (http) {
    make = true;
  } else if (FClient && FQueue && FClient->Active()) {
    client = FClient;
    make = true;
  } else if (FServer && FQueue && FServer->Active()) {
    server = FServer;
    make = true;
  } else if (FIpcClient && FQueue && FIpcConnected) {
    serial = FSerial;
    ipc = FIpcClient;
    make = true;
  }
  if (make) {
    FSenderThread = TWorkerThread::Make<TSenderThread>(FStats, client, server, serial, FConfig, FQueue, ipc, FIndex);
    FSenderThread->Start();
  }
  return true;
}

void TProxySender::CreateIpcClient() {
  // The IPC client comes with the IPC endpoints.
}

void TProxySender::DisconnectIpc() {
  FIpcClient = nullptr;
  FIpcConnected = false;
}

bool TProxySender::IsIpcServerRunning() { return false; }

void TProxySender::OnIpcTimer() { Connect(); }

void TProxySender::OnSerialStatus(int32_t reason, const std::string& value) {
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
      text = "[" + std::to_string(reason) + "] - " + value;
      break;
  }
  if (!text.empty()) AddLog("SERIAL-IF: " + text);
}

int64_t TProxySender::MsgCnt() const { return FStats->MsgCnt; }
int64_t TProxySender::MsgData() const { return FStats->MsgData; }
TDateTime TProxySender::LastSend() const { return FStats->LastSend; }
void TProxySender::SetLastSend(TDateTime value) { FStats->LastSend = value; }
void TProxySender::SetMsgCnt(int64_t value) { FStats->MsgCnt = value; }
void TProxySender::SetMsgData(int64_t value) { FStats->MsgData = value; }

void TProxySender::DataReceivedBack(const void* data, int32_t len) { tarvex::DataReceivedBack(FReturnList, data, len); }

void DataReceivedBack(TThreadList<PIpData>& returnList, const void* data, int32_t len) {
  if (!data || len < 0) len = 0;
  const std::string hex = BytesToHex(data, len);
  const TDateTime time = Now();
  returnList.AddBounded(NewIpData(data, static_cast<size_t>(len), time), kReturnListBound);
  // The record may be gone already: the line uses the local time stamp.
  AddLog(TrafficTime(time) + " << inc [" + std::to_string(len) + "] : " + hex);
}

}  // namespace tarvex
