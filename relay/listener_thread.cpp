#include "relay/listener_thread.h"

#include <algorithm>
#include <utility>

#include "relay/endpoint.h"
#include "relay/pacing.h"

namespace tarvex {
namespace {
constexpr size_t kAnswersPerPass = 10;
}

TListenerThread::TListenerThread(int32_t index, std::weak_ptr<TDeliveringEndpoint> endpoint,
                                 TThreadList<PIpData>& returnList, std::shared_ptr<TPassPacer> pacer)
    : TWorkerThread("RECEIVER_" + std::to_string(index) + " write-back"),
      FIndex(index),
      FOutMarker(" >> out_" + std::to_string(index)),
      FEndpoint(std::move(endpoint)),
      FReturnList(returnList),
      FPacer(std::move(pacer)) {}

std::shared_ptr<TPassPacer> TListenerThread::MakePacer() { return std::make_shared<TPassPacer>(); }

void TListenerThread::Execute() {
  while (!Terminated()) {
    if (Pass() < 0) return;
    FPacer->PauseBetweenPasses();
    // An idle thread sleeps until an answer is queued or it is told to end;
    // a queued answer then starts the next pass at once.
    FReturnList.WaitNotEmptyOr([this] { return Terminated(); });
  }
}

void TListenerThread::WakeUp() noexcept { FReturnList.WakeWaiters(); }

int TListenerThread::Pass() {
  // The endpoint stays alive for the pass.
  const std::shared_ptr<TDeliveringEndpoint> endpoint = FEndpoint.lock();
  if (!endpoint) return -1;
  const TPassPacer::TPass pass(*FPacer);

  // Each answer is taken out of the list and delivered without its lock, so
  // a slow peer of this receiver never holds up the senders' connection
  // threads that add answers, nor the other receivers.
  int paused = 0;
  const bool takes = endpoint->TakesBlocks();
  const size_t n = std::min(FReturnList.Count(), kAnswersPerPass);
  for (size_t i = 0; i < n; ++i) {
    PIpData p;
    {
      auto locked = FReturnList.LockList();
      auto& answers = locked.Items();
      if (answers.empty()) break;
      // An answer this receiver would refuse is never taken out, so no
      // other receiver's thread can deliver a later one before it.
      if (!takes && answers.front() && answers.front()->Len() > 0) return -1;
      p = std::move(answers.front());
      answers.pop_front();
    }
    if (!p || p->Len() <= 0) continue;
    TDelivery d;
    try {
      d = endpoint->Deliver(*p);
    } catch (...) {
      FReturnList.PushFront(std::move(p));
      throw;
    }
    if (d.Delivered()) AddLog(TrafficLine(p->Time, FOutMarker, p->Data, true));  // answers are always shown in hex
    if (d.Paused) {
      pass.PauseAfterBlock();
      ++paused;
    }
  }
  return paused;
}

}  // namespace tarvex
