#include "relay/sender_thread.h"

#include <algorithm>

#include "net/tls_thread_state.h"
#include "relay/endpoint.h"
#include "relay/pacing.h"

namespace tarvex {
namespace {
constexpr size_t kBlocksPerPass = 10;
}

TSenderThread::TSenderThread(std::shared_ptr<TSenderStats> stats, std::weak_ptr<TDeliveringEndpoint> endpoint,
                             const TConfigData& config, PIpDataList queue, int32_t index)
    : TWorkerThread("SENDER_" + std::to_string(index) + " send"),
      FStats(std::move(stats)),
      FEndpoint(std::move(endpoint)),
      FConfig(config),
      FQueue(std::move(queue)),
      FIndex(index),
      FOutMarker(" >> out_" + std::to_string(index)) {}

void TSenderThread::Execute() {
  // A sender may post over HTTPS.
  const TTlsThreadState tlsState;
  TPassPacer pacer(10, 1);
  while (!Terminated()) {
    const int paused = Pass(pacer);
    if (paused < 0) return;
    pacer.PauseBetweenPasses(paused);
    // An idle sender sleeps until a block is queued or it is told to end;
    // a queued block then starts the next pass at once.
    FQueue->WaitNotEmptyOr([this] { return Terminated(); });
  }
}

void TSenderThread::WakeUp() noexcept { FQueue->WakeWaiters(); }

int TSenderThread::Pass(const TPassPacer& pacer) {
  // Declared before the locks, so the endpoint is let go after them.
  const std::shared_ptr<TDeliveringEndpoint> endpoint = FEndpoint.lock();
  if (!endpoint) return -1;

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
        const TDelivery d = endpoint->Deliver(*p);
        if (d.Paused) {
          pacer.PauseAfterBlock();
          ++paused;
        }
        if (d.WentOut) {
          AddLog(TrafficLine(p->Time, FOutMarker, p->Data, FConfig.bLogHex));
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

}  // namespace tarvex
