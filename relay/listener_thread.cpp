#include "relay/listener_thread.h"

#include <algorithm>

#include "common/string_util.h"
#include "relay/endpoint.h"
#include "relay/pacing.h"

namespace tarvex {
namespace {
constexpr size_t kAnswersPerPass = 10;
// How long an idle thread waits for an answer before it looks at its
// terminate flag again.
constexpr int kIdleWaitMs = 250;
}

TListenerThread::TListenerThread(int32_t index, std::weak_ptr<TEndpoint> endpoint,
                                 TThreadList<PIpData>& returnList)
    : TWorkerThread("RECEIVER_" + std::to_string(index) + " write-back"),
      FIndex(index),
      FEndpoint(std::move(endpoint)),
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
  const std::shared_ptr<TEndpoint> endpoint = FEndpoint.lock();
  if (!endpoint) return -1;

  int paused = 0;
  auto locked = FReturnList.LockList();
  auto& items = locked.Items();
  const size_t n = std::min(items.size(), kAnswersPerPass);
  for (size_t i = 0; i < n; ++i) {
    const TIpData* p = items.front().get();
    if (p && p->Len() > 0) {
      const TDelivery d = endpoint->Deliver(*p);
      if (d.Refused) return -1;
      if (d.Paused) {
        pacer.PauseAfterBlock();
        ++paused;
      }
      if (d.WentOut)
        AddLog(TrafficTime(p->Time) + " >> out_" + std::to_string(FIndex) + " [" + std::to_string(p->Len()) +
               "] : " + BytesToHex(p->Data));
    }
    items.pop_front();
  }
  return paused;
}

}  // namespace tarvex
