#include "relay/sender_thread.h"

#include <algorithm>
#include <utility>

#include "common/delivery_progress.h"
#include "net/tls_thread_state.h"
#include "relay/endpoint.h"
#include "relay/sender_queue.h"

namespace tarvex {
namespace {
constexpr size_t kBlocksPerPass = 10;
}  // namespace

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
  const TDeliveryProgress progress(FStats->Health.ProgressStamp());
  while (!Terminated()) {
    if (Pass() < 0) return;
    FStats->Pacer.PauseBetweenPasses();
    // An idle sender sleeps until a block is queued or it is told to end;
    // a queued block then starts the next pass at once.
    FQueue->WaitNotEmptyOr([this] { return Terminated(); });
  }
}

void TSenderThread::WakeUp() noexcept { FQueue->WakeWaiters(); }

bool TSenderThread::TakeBlock(PIpData& p) {
  std::lock_guard<std::mutex> global(GlobalLock);
  if (FStats->Closed || !FQueue->PopFront(p)) return false;
  // Nothing to send: neither counted nor in flight.
  if (!p || p->Len() <= 0) return true;
  // Bytes count before the attempt, sent or not.
  SentMsgData += p->Len();
  FStats->MsgData += p->Len();
  if (FStats->OnTakenForTests) FStats->OnTakenForTests();
  // Marked before GlobalLock is let go, so whoever counts under it sees the
  // block either waiting or in flight.
  FStats->InFlight.fetch_add(1);
  return true;
}

size_t Undelivered(TIpDataList& queue, const TSenderStats& stats) {
  std::lock_guard<std::mutex> global(GlobalLock);
  return queue.Count() + static_cast<size_t>(stats.InFlight.load());
}

size_t TakeLeftovers(TIpDataList* queue, TSenderStats& stats) {
  std::lock_guard<std::mutex> global(GlobalLock);
  stats.Closed = true;
  return (queue ? queue->Count() : 0) + static_cast<size_t>(stats.InFlight.load());
}

bool TSenderThread::Settle(PIpData& p, TOutcome outcome) {
  std::lock_guard<std::mutex> global(GlobalLock);
  FStats->InFlight.fetch_sub(1);
  if (outcome == TOutcome::PeerGone) {
    ReturnBlock(*FQueue, std::move(p));
    return false;
  }
  if (FStats->Closed) return false;
  if (outcome == TOutcome::Delivered) {
    FStats->LastSend = Now();
    SentMsgCnt += 1;
    FStats->MsgCnt += 1;
  } else {
    FStats->NotDelivered += 1;
    FStats->NotDeliveredToTell.fetch_add(1);
  }
  return true;
}

int TSenderThread::Pass() {
  const std::shared_ptr<TDeliveringEndpoint> endpoint = FEndpoint.lock();
  if (!endpoint) return -1;
  const TPassPacer::TPass pass(FStats->Pacer);

  size_t n = 0;
  {
    std::lock_guard<std::mutex> global(GlobalLock);
    n = std::min(FQueue->Count(), kBlocksPerPass);
  }
  int paused = 0;
  for (size_t i = 0;; ++i) {
    // Asked before each block, so that none is taken by a thread that was
    // replaced or by an endpoint that cannot carry it.
    if (Terminated() || FStats->Closed || !endpoint->IsOpen()) return -1;
    if (i >= n) break;
    PIpData p;
    if (!TakeBlock(p)) break;
    if (!p || p->Len() <= 0) continue;
    FStats->Health.Starts(MonotonicMs());
    TDelivery d;
    try {
      d = endpoint->Deliver(*p);
    } catch (...) {
      // The block stays at the head of the queue, its bytes already counted.
      FStats->Health.PeerGone();
      Settle(p, TOutcome::PeerGone);
      throw;
    }
    if (d.Outcome == TOutcome::PeerGone) {
      FStats->Health.PeerGone();
      Settle(p, d.Outcome);
      return -1;
    }
    FStats->Health.Answered(MonotonicMs());
    if (Settle(p, d.Outcome) && d.Delivered()) AddLog(TrafficLine(p->Time, FOutMarker, p->Data, FConfig.bLogHex));
    if (d.Paused) {
      pass.PauseAfterBlock();
      ++paused;
    }
  }
  return paused;
}

}  // namespace tarvex
