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
  // Bytes count once, when the block is first taken, before the attempt,
  // sent or not; a block put back and taken again adds nothing.
  if (!p->Taken) {
    p->Taken = true;
    SentMsgData += p->Len();
    FStats->MsgData += p->Len();
  }
  if (FStats->OnTakenForTests) FStats->OnTakenForTests();
  // Marked before GlobalLock is let go, so whoever counts under it sees the
  // block either waiting or in flight.
  FStats->InFlight.fetch_add(1);
  return true;
}

TSenderState SenderState(const TSenderStats& stats, const TEndpoint* endpoint, TIpDataList* queue) {
  const bool waiting = queue && queue->Count() > 0;
  return stats.Health.Now(endpoint && endpoint->IsOpen(), waiting, MonotonicMs());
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
  // The shutdown counted it among the blocks not sent: it is neither put
  // back (where a full queue would drop and count it again) nor counted.
  if (FStats->Closed) return false;
  if (outcome == TOutcome::PeerGone || outcome == TOutcome::PeerFull) {
    ReturnBlock(*FQueue, std::move(p));
    return false;
  }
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
    // replaced or by a sender that cannot carry it.
    if (Terminated() || FStats->Closed) return -1;
    // The sender's state is the gate: down takes no block. The one
    // exception: an endpoint that stays open while its peer takes none has
    // no opening to say the peer is back, so each thread the check starts
    // for it tries the head block once.
    const bool down = SenderState(*FStats, endpoint.get(), FQueue.get()) == TSenderState::Down;
    if (down && (!endpoint->RetriedWhileDown() || FTriedWhileDown)) return -1;
    if (i >= n) break;
    PIpData p;
    if (!TakeBlock(p)) break;
    if (!p || p->Len() <= 0) continue;
    if (down) FTriedWhileDown = true;
    FStats->Health.Starts(MonotonicMs());
    TDelivery d;
    try {
      d = endpoint->Deliver(*p);
    } catch (...) {
      // No verdict on the peer; the block stays at the head of the queue.
      FStats->Health.Interrupted();
      Settle(p, TOutcome::PeerGone);
      throw;
    }
    if (FStats->OnDeliveryEndedForTests) FStats->OnDeliveryEndedForTests(d.Outcome);
    switch (d.Outcome) {
      case TOutcome::PeerGone: {
        const bool gone = FStats->Health.PeerGone();
        Settle(p, d.Outcome);
        // The endpoint opened again meanwhile: the next pass delivers over
        // the new opening.
        return gone ? -1 : paused;
      }
      case TOutcome::PeerFull:
        // Back-pressure: tried again at the next pass, over the same
        // connection, so the blocks keep their order.
        FStats->Health.PeerFull();
        Settle(p, d.Outcome);
        return paused;
      case TOutcome::Delivered:
      case TOutcome::Failed:
        FStats->Health.Answered(MonotonicMs());
        if (Settle(p, d.Outcome) && d.Delivered())
          AddLog(TrafficLine(p->Time, FOutMarker, p->Data, FConfig.bLogHex));
        break;
    }
    if (d.Paused) {
      pass.PauseAfterBlock();
      ++paused;
    }
  }
  return paused;
}

}  // namespace tarvex
