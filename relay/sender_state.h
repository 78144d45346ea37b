// The one state of a sender (up, slow, down), as its deliveries and its
// endpoint make it; the transitions are tabled in relay/cl_sender.h.
//
// Kept in atomics of its own: the endpoint's opening (main thread), the
// send thread's outcomes and the receive path's promise rule (under
// GlobalLock) each touch it without any shared lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvex {

enum class TSenderState { Up, Slow, Down };

class TSenderHealth {
 public:
  // A delivery under way with no progress for this long makes the sender slow.
  static constexpr int64_t kStallMs = 2000;

  // The endpoint opened: up. Main thread.
  void Opened() { stored_.store(TSenderState::Up); }
  // A delivery begins: its stall clock starts. The send thread.
  void Starts(int64_t nowMs);
  // The delivery under way ended with the block delivered or failed: up
  // when it ended within kStallMs of its last progress, else slow. The
  // send thread.
  void Answered(int64_t nowMs);
  // The peer takes no blocks now: down. The send thread.
  void PeerGone();

  // The state now. open: the endpoint is open; waiting: blocks wait in the
  // sender's queue. Any thread.
  TSenderState Now(bool open, bool waiting, int64_t nowMs) const;

  // Stamped with the monotonic ms whenever bytes of the delivery under way
  // reach the peer (common/delivery_progress.h).
  std::atomic<int64_t>& ProgressStamp() { return progressMs_; }

 private:
  std::atomic<TSenderState> stored_{TSenderState::Up};
  std::atomic<bool> delivering_{false};
  std::atomic<int64_t> progressMs_{0};
};

}  // namespace tarvex
