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

// Ends the in-flight mark that TakeBlock set, however the delivery ends.
class TDelivered {
 public:
  explicit TDelivered(std::atomic<int>& n) : n_(n) {}
  ~TDelivered() { n_.fetch_sub(1); }
  TDelivered(const TDelivered&) = delete;
  TDelivered& operator=(const TDelivered&) = delete;

 private:
  std::atomic<int>& n_;
};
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
  const TDeliveryProgress progress(FStats->ProgressMs);
  while (!Terminated()) {
    if (Pass() < 0) return;
    FStats->Pacer.PauseBetweenPasses();
    // An idle sender sleeps until a block is queued or it is told to end;
    // a queued block then starts the next pass at once.
    FQueue->WaitNotEmptyOr([this] { return Terminated(); });
  }
}

void TSenderThread::WakeUp() noexcept { FQueue->WakeWaiters(); }

bool TSenderThread::Ready(TDeliveringEndpoint& endpoint) {
  if (!endpoint.ReadyToDeliver()) {
    FStats->Halted.store(true);
    return false;
  }
  if (FStats->Halted.exchange(false)) FStats->ProgressMs.store(MonotonicMs());
  return true;
}

bool TSenderThread::TakeBlock(PIpData& p) {
  std::lock_guard<std::mutex> global(GlobalLock);
  if (FStats->Closed || !FQueue->PopFront(p)) return false;
  if (!p) return true;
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

void TSenderThread::PutBack(PIpData p) {
  std::lock_guard<std::mutex> global(GlobalLock);
  ReturnBlock(*FQueue, std::move(p));
}

bool TSenderThread::CountOutcome(bool wentOut) {
  std::lock_guard<std::mutex> global(GlobalLock);
  if (FStats->Closed) return false;
  // A block that failed at once is no stall either (a datagram too large,
  // say): the queue moves.
  FStats->ProgressMs.store(MonotonicMs());
  if (wentOut) {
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
    // Asked before each block, so that none is taken by an endpoint that
    // cannot carry it.
    if (!Ready(*endpoint)) return -1;
    if (i >= n) break;
    PIpData p;
    if (!TakeBlock(p)) break;
    if (!p) continue;
    const TDelivered delivered(FStats->InFlight);
    if (p->Len() <= 0) continue;
    TDelivery d;
    try {
      d = endpoint->Deliver(*p);
    } catch (...) {
      // The block stays at the head of the queue, its bytes already counted.
      PutBack(std::move(p));
      throw;
    }
    if (d.NotOpen) {
      // Closed just after it was asked: the block waits for the next thread.
      PutBack(std::move(p));
      FStats->Halted.store(true);
      return -1;
    }
    if (CountOutcome(d.WentOut) && d.WentOut) AddLog(TrafficLine(p->Time, FOutMarker, p->Data, FConfig.bLogHex));
    if (d.Paused) {
      pass.PauseAfterBlock();
      ++paused;
    }
  }
  return paused;
}

}  // namespace tarvex
