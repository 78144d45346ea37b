// The one state of a sender (up, slow, down), as its deliveries and its
// endpoint make it; the transitions are tabled in relay/cl_sender.h.
//
// Kept in atomics of its own: the endpoint's opening (main thread), the
// send thread's outcomes and the receive path's promise rule (under
// GlobalLock) each touch it without any shared lock.
//
// Each opening of the endpoint begins a new generation. A delivery belongs
// to the generation in which it began, and its "peer takes none" makes the
// sender down only while that generation lasts: a connection that failed
// under a write may be opened again by the check before the send thread
// hears of the failure, and that opening must stay up.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvex {

enum class TSenderState { Up, Slow, Down };

class TSenderHealth {
 public:
  // A delivery under way with no progress for this long makes the sender slow.
  static constexpr int64_t kStallMs = 2000;

  // The endpoint opened: a new generation, up. Main thread.
  void Opened();
  // A delivery begins: its stall clock starts, and it belongs to the
  // generation now. The send thread.
  void Starts(int64_t nowMs);
  // The delivery under way ended with the block delivered or failed: up
  // when it ended within kStallMs of its last progress, else slow. The
  // send thread.
  void Answered(int64_t nowMs);
  // The delivery under way found the peer taking no blocks: down, unless
  // the endpoint opened again since the delivery began. True when down.
  // The send thread.
  bool PeerGone();
  // The delivery under way found the peer there but full: slow. The send
  // thread.
  void PeerFull();
  // The delivery under way ended without a verdict on the peer (an error
  // of the relay's own): the state stays. The send thread.
  void Interrupted() { delivering_.store(false); }

  // The state now. open: the endpoint is open; waiting: blocks wait in the
  // sender's queue. Any thread.
  TSenderState Now(bool open, bool waiting, int64_t nowMs) const;

  // Stamped with the monotonic ms whenever bytes of the delivery under way
  // reach the peer (common/delivery_progress.h).
  std::atomic<int64_t>& ProgressStamp() { return progressMs_; }

 private:
  // The stored state in the low bits, the generation above them: one word,
  // so that a late "down" can never land on a newer opening's "up".
  static constexpr uint64_t kStateBits = 2;
  static TSenderState StateOf(uint64_t word) { return static_cast<TSenderState>(word & 3u); }
  static uint64_t GenerationOf(uint64_t word) { return word >> kStateBits; }
  static uint64_t Word(uint64_t generation, TSenderState s) {
    return generation << kStateBits | static_cast<uint64_t>(s);
  }
  // Stores s in the current generation.
  void Store(TSenderState s);

  std::atomic<uint64_t> word_{Word(0, TSenderState::Up)};
  std::atomic<bool> delivering_{false};
  std::atomic<int64_t> progressMs_{0};
  uint64_t deliveryGeneration_ = 0;  // the send thread's own
};

}  // namespace tarvex
