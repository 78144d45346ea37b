// The send thread of one sender: in passes of at most 10 blocks it takes
// each block from the sender's queue, delivers it by the sender's protocol,
// writes the " >> out_" line of each block that went out and counts it, and
// counts each block whose delivery failed as not delivered.
//
// It takes a block only while its endpoint is ready to deliver
// (TDeliveringEndpoint::ReadyToDeliver): otherwise the blocks wait in the
// queue, in order, and the thread ends; the sender's next Open starts a new
// one once the endpoint is open again. A block whose delivery found the
// endpoint closed goes back to the head of the queue.
//
// GlobalLock is held only while a block is taken from the queue with its
// bytes counted, and while the outcome of a delivery is counted: never while a
// block is delivered or the thread pauses, so a slow peer holds up neither
// the receive path, nor the other senders, nor the control server.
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
#include "relay/pacing.h"

namespace tarvex {

class TDeliveringEndpoint;

// A sender's statistics and pass state, shared with its send threads.
struct TSenderStats {
  // Under GlobalLock.
  int64_t MsgCnt = 0;        // blocks sent
  int64_t MsgData = 0;       // bytes taken for sending, sent or not
  int64_t NotDelivered = 0;  // blocks whose delivery failed
  TDateTime LastSend = 0;
  // Set by the shutdown once it counted what waits and what is in flight as
  // not sent: from then on no block is taken, and a delivery that ends
  // later is neither logged nor counted, so no block is counted twice.
  bool Closed = false;
  // Blocks not delivered since the main loop last reported them. Any thread.
  std::atomic<uint64_t> NotDeliveredToTell{0};
  // The last send thread ended because its endpoint could not take blocks;
  // the next one that finds it ready starts the stall clock again, so that
  // becoming up never waits for a delivery. Any thread.
  std::atomic<bool> Halted{false};
  // One pass at a time among the sender's threads (a replaced thread ends
  // the pass it is in while its successor starts): the sender's blocks keep
  // their order, one stream is never written by two threads at once, and
  // the pauses hold across a replacement. Its pass lock is taken before
  // GlobalLock, only by this sender's send threads.
  TPassPacer Pacer;
  // Blocks taken from the queue and not yet delivered; any thread reads it.
  std::atomic<int> InFlight{0};
  // Monotonic ms of the last sign of delivery: a block went out, bytes of
  // a long write reached the peer, or blocks began to wait for an idle
  // sender. Any thread.
  std::atomic<int64_t> ProgressMs{0};
  // Tests only: runs on a send thread under GlobalLock, after a block left
  // the queue and before it is marked in flight.
  std::function<void()> OnTakenForTests;
};

// The blocks of one sender not yet delivered: waiting in its queue or in
// flight. Takes GlobalLock, under which a send thread takes a block from
// the queue and marks it in flight in one step, so no block is ever seen
// neither waiting nor in flight. Any thread that does not hold GlobalLock.
size_t Undelivered(TIpDataList& queue, const TSenderStats& stats);

class TSenderThread : public TWorkerThread {
 public:
  // Created suspended; Start() runs it.
  TSenderThread(std::shared_ptr<TSenderStats> stats, std::weak_ptr<TDeliveringEndpoint> endpoint,
                const TConfigData& config, PIpDataList queue, int32_t index);

  // One pass, paced by the sender's pacer; returns the number of pauses it
  // made after blocks, or -1 when its endpoint is gone or cannot take
  // blocks (the thread then ends). Its own thread.
  int Pass();

 protected:
  void Execute() override;
  void WakeUp() noexcept override;

 private:
  // Whether the endpoint can take a block now; notes the answer in Halted.
  bool Ready(TDeliveringEndpoint& endpoint);
  // Takes the oldest block into p and counts its bytes and marks it in
  // flight, under GlobalLock; false when the queue is empty or the sender
  // is closed.
  bool TakeBlock(PIpData& p);
  // Returns a block that could not be handled to the head of the queue.
  void PutBack(PIpData p);
  // Counts a block that went out or failed, under GlobalLock; false when
  // the shutdown counted it as not sent already.
  bool CountOutcome(bool wentOut);

  const std::shared_ptr<TSenderStats> FStats;
  const std::weak_ptr<TDeliveringEndpoint> FEndpoint;
  const TConfigData FConfig;
  const PIpDataList FQueue;
  const int32_t FIndex;
  const std::string FOutMarker;  // " >> out_" and the index
};

}  // namespace tarvex
