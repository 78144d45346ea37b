#include "relay/listener_thread.h"

#include <algorithm>

#include "relay/endpoint.h"
#include "relay/pacing.h"

namespace tarvex {
namespace {
constexpr size_t kAnswersPerPass = 10;
}

TListenerThread::TListenerThread(int32_t index, std::weak_ptr<TDeliveringEndpoint> endpoint,
                                 TThreadList<PIpData>& returnList)
    : TWorkerThread("RECEIVER_" + std::to_string(index) + " write-back"),
      FIndex(index),
      FOutMarker(" >> out_" + std::to_string(index)),
      FEndpoint(std::move(endpoint)),
      FReturnList(returnList) {}

void TListenerThread::Execute() {
  TPassPacer pacer(10, 1);
  while (!Terminated()) {
    const int paused = Pass(pacer);
    if (paused < 0) return;
    pacer.PauseBetweenPasses(paused);
    // An idle thread sleeps until an answer is queued or it is told to end;
    // a queued answer then starts the next pass at once.
    FReturnList.WaitNotEmptyOr([this] { return Terminated(); });
  }
}

void TListenerThread::WakeUp() noexcept { FReturnList.WakeWaiters(); }

int TListenerThread::Pass(const TPassPacer& pacer) {
  // The endpoint stays alive for the pass and is let go after the list lock.
  const std::shared_ptr<TDeliveringEndpoint> endpoint = FEndpoint.lock();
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
        AddLog(TrafficLine(p->Time, FOutMarker, p->Data, true));  // answers are always shown in hex
    }
    items.pop_front();
  }
  return paused;
}

}  // namespace tarvex
