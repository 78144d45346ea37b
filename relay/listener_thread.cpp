#include "relay/listener_thread.h"

#include <algorithm>

#include "common/string_util.h"
#include "net/nxNetwork.h"
#include "relay/pacing.h"

namespace tarvex {
namespace {
constexpr size_t kAnswersPerPass = 10;
// How long an idle thread waits for an answer before it looks at its
// terminate flag again.
constexpr int kIdleWaitMs = 250;
}

TListenerThread::TListenerThread(int32_t index, std::weak_ptr<TClient> client, std::weak_ptr<TServer> server,
                                 PSerialPort serial, const TConfigData& config, TThreadList<PIpData>& returnList)
    : TWorkerThread("RECEIVER_" + std::to_string(index) + " write-back"),
      FIndex(index),
      FClient(std::move(client)),
      FServer(std::move(server)),
      FSerial(std::move(serial)),
      FConfig(config),
      FReturnList(returnList) {}

void TListenerThread::Execute() {
  TPassPacer pacer(10, 1);
  while (!Terminated()) {
    const int paused = Pass(pacer);
    if (paused < 0) return;
    pacer.PauseBetweenPasses(paused);
    // An idle thread sleeps until an answer is queued instead of running
    // empty passes; a queued answer then starts the next pass at once.
    FReturnList.WaitNotEmpty(kIdleWaitMs);
  }
}

int TListenerThread::Pass(const TPassPacer& pacer) {
  // The endpoint stays alive for the pass and is let go after the list lock.
  const std::shared_ptr<TClient> client = FClient.lock();
  const std::shared_ptr<TServer> server = FServer.lock();
  if (FConfig.Protocol != protSerial && !client && !server) return -1;

  int paused = 0;
  auto locked = FReturnList.LockList();
  auto& items = locked.Items();
  const size_t n = std::min(items.size(), kAnswersPerPass);
  for (size_t i = 0; i < n; ++i) {
    const TIpData* p = items.front().get();
    if (p && p->Len() > 0) {
      if (FConfig.Protocol == protSerial && !FConfig.Duplex) return -1;
      const std::string bytes = p->Data;
      const bool wentOut = WriteBack(bytes, client.get(), server.get());
      pacer.PauseAfterBlock();
      ++paused;
      if (wentOut)
        AddLog(TrafficTime(p->Time) + " >> out_" + std::to_string(FIndex) + " [" + std::to_string(p->Len()) +
               "] : " + BytesToHex(bytes));
    }
    items.pop_front();
  }
  return paused;
}

bool TListenerThread::WriteBack(const std::string& bytes, TClient* client, TServer* server) {
  const auto len = static_cast<int32_t>(bytes.size());
  if (FConfig.Protocol == protSerial) {
    // The serial port layer comes with the serial endpoints; until then no
    // serial receiver opens, so nothing reaches this point.
    return false;
  }
  if (client) {
    client->SendBuffer(bytes.data(), len);
    return client->LastErrorCode() == 0;
  }
  if (FConfig.Protocol == protUdp) {
    if (auto* udp = dynamic_cast<TUDPServer*>(server)) {
      udp->SendBuffer(bytes.data(), len);
      return udp->LastErrorCode() == 0;
    }
  } else if (FConfig.Protocol == protTcp) {
    if (auto* tcp = dynamic_cast<TTCPServer*>(server)) {
      tcp->SendBuffer(-1, bytes.data(), len);
      return tcp->LastErrorCode() == 0;
    }
  }
  return true;
}

}  // namespace tarvex
