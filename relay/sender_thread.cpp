#include "relay/sender_thread.h"

#include <algorithm>

#include "common/string_util.h"
#include "net/nxNetwork.h"
#include "relay/pacing.h"

namespace tarvex {
namespace {
constexpr size_t kBlocksPerPass = 10;
// How long an idle thread waits for a block before it looks at its
// terminate flag again.
constexpr int kIdleWaitMs = 250;
}

TSenderThread::TSenderThread(std::shared_ptr<TSenderStats> stats, std::weak_ptr<TClient> client,
                             std::weak_ptr<TServer> server, PSerialPort serial, const TConfigData& config,
                             PIpDataList queue, void* ipcClient, int32_t index)
    : TWorkerThread("SENDER_" + std::to_string(index) + " send"),
      FStats(std::move(stats)),
      FClient(std::move(client)),
      FServer(std::move(server)),
      FHasEndpoint(!FClient.expired() || !FServer.expired()),
      FSerial(std::move(serial)),
      FConfig(config),
      FQueue(std::move(queue)),
      FIpcClient(ipcClient),
      FIndex(index) {}

void TSenderThread::Execute() {
  TPassPacer pacer(10, 1);
  while (!Terminated()) {
    const int paused = Pass(pacer);
    if (paused < 0) return;
    pacer.PauseBetweenPasses(paused);
    // An idle sender sleeps until a block is queued instead of running
    // empty passes; a queued block then starts the next pass at once.
    FQueue->WaitNotEmpty(kIdleWaitMs);
  }
}

int TSenderThread::Pass(const TPassPacer& pacer) {
  // Declared before the locks, so the endpoint is let go after them.
  const std::shared_ptr<TClient> client = FClient.lock();
  const std::shared_ptr<TServer> server = FServer.lock();
  if (FHasEndpoint && !client && !server) return -1;

  int paused = 0;
  std::lock_guard<std::mutex> global(GlobalLock);
  auto locked = FQueue->LockList();
  auto& items = locked.Items();
  const size_t n = std::min(items.size(), kBlocksPerPass);
  for (size_t i = 0; i < n; ++i) {
    const TIpData* p = items.front().get();
    if (p) {
      // Bytes count before the attempt, sent or not.
      SentMsgData += p->Len();
      FStats->MsgData += p->Len();
      if (p->Len() > 0) {
        bool didPause = false;
        const bool wentOut = Deliver(*p, client.get(), server.get(), pacer, &didPause);
        if (didPause) ++paused;
        if (wentOut) {
          AddLog(TrafficTime(p->Time) + " >> out_" + std::to_string(FIndex) + " [" + std::to_string(p->Len()) +
                 "] : " + (FConfig.bLogHex ? BytesToHex(p->Data) : p->Data));
          FStats->LastSend = Now();
          SentMsgCnt += 1;
          FStats->MsgCnt += 1;
        }
      }
    }
    items.pop_front();
  }
  return paused;
}

bool TSenderThread::Deliver(const TIpData& block, TClient* client, TServer* server, const TPassPacer& pacer,
                            bool* paused) {
  const std::string bytes = block.Data;
  const auto len = static_cast<int32_t>(bytes.size());
  switch (FConfig.Protocol) {
    case protUdp:
    case protTcp: {
      TConnection* used = nullptr;
      if (client) {
        client->SendBuffer(bytes.data(), len);
        used = client;
      } else if (auto* udp = dynamic_cast<TUDPServer*>(server); udp && FConfig.Protocol == protUdp) {
        udp->SendBuffer(bytes.data(), len);
        used = udp;
      } else if (auto* tcp = dynamic_cast<TTCPServer*>(server); tcp && FConfig.Protocol == protTcp) {
        tcp->SendBuffer(-1, bytes.data(), len);
        used = tcp;
      }
      if (!used) return false;
      pacer.PauseAfterBlock();
      *paused = true;
      return used->LastErrorCode() == 0;
    }
    case protSerial:
    case protIpc:
    case protHttp:
      // Serial, IPC and HTTP delivery come with those endpoints; until then
      // their senders start no send thread, and nothing counts as sent.
      return false;
    default:
      return false;
  }
}

}  // namespace tarvex
