// The send thread of one sender: in passes of at most 10 blocks it takes
// each block from the sender's queue, delivers it by the sender's protocol,
// writes the " >> out_" line of each block that went out and counts it, and
// counts each block that failed as not delivered.
//
// It asks the sender's state (SenderState) before each block and takes
// none while the sender is down; the one exception is an endpoint that
// stays open while its peer takes none (an HTTP POST sender, a serial line),
// whose thread tries its head block once. A block that finds its peer
// taking none goes back to the head of the queue and the thread ends; the
// sender's next check starts a new one. A block that finds its peer full
// goes back too, and the next pass tries again. A thread told to end takes
// no further block.
//
// GlobalLock is held only while a block is taken from the queue with its
// bytes counted, and while the outcome of a delivery is counted or the
// block put back: never while a block is delivered or the thread pauses, so
// a slow peer holds up neither the receive path, nor the other senders, nor
// the control server. A block leaves "in flight" in the hold in which it is
// counted or put back, so the shutdown counts it once.
//
// It shares the queue and the statistics with its sender, delivers through
// the sender's endpoint and holds that endpoint weakly: once the sender
// released the endpoint the thread ends at its next pass, and an endpoint
// in use during a pass lives until the pass is over.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/datadefs_common.h"
#include "common/worker_thread.h"
#include "relay/endpoint.h"
#include "relay/pacing.h"
#include "relay/sender_state.h"

namespace tarvex {

class TDeliveringEndpoint;
class TEndpoint;

// A sender's statistics and pass state, shared with its send threads.
struct TSenderStats {
  // Under GlobalLock.
  int64_t MsgCnt = 0;        // blocks sent
  int64_t MsgData = 0;       // bytes taken for sending, sent or not, once per block
  int64_t NotDelivered = 0;  // blocks whose delivery failed
  TDateTime LastSend = 0;
  // Set by the shutdown once it counted what waits and what is in flight as
  // not sent: from then on no block is taken, and a delivery that ends
  // later is neither logged nor counted, so no block is counted twice.
  // Written under GlobalLock; read by the send thread without it.
  std::atomic<bool> Closed{false};
  // Blocks not delivered since the main loop last reported them. Any thread.
  std::atomic<uint64_t> NotDeliveredToTell{0};
  // Up, slow or down (relay/cl_sender.h). Any thread.
  TSenderHealth Health;
  // One pass at a time among the sender's threads (a replaced thread ends
  // the pass it is in while its successor starts): the sender's blocks keep
  // their order, one stream is never written by two threads at once, and
  // the pauses hold across a replacement. Its pass lock is taken before
  // GlobalLock, only by this sender's send threads.
  TPassPacer Pacer;
  // Blocks taken from the queue and not yet delivered; any thread reads it.
  std::atomic<int> InFlight{0};
  // Tests only: runs on a send thread under GlobalLock, after a block left
  // the queue and before it is marked in flight.
  std::function<void()> OnTakenForTests;
  // Tests only: runs on a send thread after a delivery returned its outcome
  // and before the sender's state hears of it.
  std::function<void(TOutcome)> OnDeliveryEndedForTests;
};

// The blocks of one sender not yet delivered: waiting in its queue or in
// flight. Takes GlobalLock, under which a send thread takes a block from
// the queue and marks it in flight in one step, so no block is ever seen
// neither waiting nor in flight. Any thread that does not hold GlobalLock.
size_t Undelivered(TIpDataList& queue, const TSenderStats& stats);
// The shutdown: closes the statistics (no block is taken, logged or counted
// as delivered any more) and gives the blocks that wait or are in flight.
// Takes GlobalLock; main thread.
size_t TakeLeftovers(TIpDataList* queue, TSenderStats& stats);
// The sender's state now (relay/cl_sender.h): the one answer that the
// sender, the receive path's promise rule and the send thread all read.
// Any thread.
TSenderState SenderState(const TSenderStats& stats, const TEndpoint* endpoint, TIpDataList* queue);

class TSenderThread : public TWorkerThread {
 public:
  // Created suspended; Start() runs it.
  TSenderThread(std::shared_ptr<TSenderStats> stats, std::weak_ptr<TDeliveringEndpoint> endpoint,
                const TConfigData& config, PIpDataList queue, int32_t index);

  // One pass, paced by the sender's pacer; returns the number of pauses it
  // made after blocks, or -1 when the thread is to end: its endpoint is
  // gone or closed, its peer takes no blocks, or it was told to end. Its
  // own thread.
  int Pass();

 protected:
  void Execute() override;
  void WakeUp() noexcept override;

 private:
  // Takes the oldest block into p, counts its bytes when it was never
  // taken before and marks it in flight, under GlobalLock; false when the
  // queue is empty or the sender is closed.
  bool TakeBlock(PIpData& p);
  // Ends the delivery of the block in flight, in one hold of GlobalLock:
  // counts it delivered or failed, or puts it back at the head of the
  // queue (peer full or gone). False when it was not counted delivered or
  // failed: put back, or counted as not sent by the shutdown already.
  bool Settle(PIpData& p, TOutcome outcome);

  const std::shared_ptr<TSenderStats> FStats;
  const std::weak_ptr<TDeliveringEndpoint> FEndpoint;
  const TConfigData FConfig;
  const PIpDataList FQueue;
  const int32_t FIndex;
  const std::string FOutMarker;  // " >> out_" and the index
  bool FTriedWhileDown = false;  // the one try of a down sender was made
};

}  // namespace tarvex
