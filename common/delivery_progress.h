// Lets a long write tell its send thread that bytes are moving to the peer,
// so that a slow but working peer (a large block at a low serial speed)
// does not count as stalled while one block takes seconds.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvex {

// While it lives, NoteDeliveryProgress on this thread stamps `stamp` with
// the monotonic time in ms. One per send thread.
class TDeliveryProgress {
 public:
  explicit TDeliveryProgress(std::atomic<int64_t>& stamp);
  ~TDeliveryProgress();
  TDeliveryProgress(const TDeliveryProgress&) = delete;
  TDeliveryProgress& operator=(const TDeliveryProgress&) = delete;

 private:
  std::atomic<int64_t>* previous_;
};

// Bytes of the block being delivered reached the peer. Nothing on a thread
// without a TDeliveryProgress. The calling thread.
void NoteDeliveryProgress();

}  // namespace tarvex
