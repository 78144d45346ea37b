// The pauses of the send and write-back passes: a full pause after each
// block that asks for one (the pass's last block included), then a full
// pause between passes, whatever the pass took, so a peer always sees at
// least the block pause between the blocks of a pass and at least both
// pauses between the last block of one pass and the first of the next.
//
// One TPassPacer is shared by the worker threads of one endpoint (in a
// sender's TSenderStats, in a receiver's write-back state): their passes run
// one at a time, and a thread that replaces another starts its first pass
// only once the pause after the other's last pass is over.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tarvex {

// Sleeps ms milliseconds on the monotonic clock, resuming after signals.
void PauseMs(int ms);

class TPassPacer {
 public:
  // passPauseMs: the pause between passes; blockPauseMs: the pause after a block.
  explicit TPassPacer(int passPauseMs = 10, int blockPauseMs = 1);
  TPassPacer(const TPassPacer&) = delete;
  TPassPacer& operator=(const TPassPacer&) = delete;

  // One pass, for as long as it lives: holds the pass lock, which only the
  // endpoint's worker threads take, and begins once the pause after the
  // previous pass is over; its end starts the next pause.
  class TPass {
   public:
    explicit TPass(TPassPacer& pacer);
    ~TPass();
    TPass(const TPass&) = delete;
    TPass& operator=(const TPass&) = delete;
    // After a block that asks for a pause, the last one included.
    void PauseAfterBlock() const;

   private:
    TPassPacer& pacer_;
    const std::lock_guard<std::mutex> lock_;
  };

  // After a pass, without the pass lock: sleeps until the pause after the
  // last pass of any of the endpoint's threads is over.
  void PauseBetweenPasses() const;

 private:
  const int64_t passPauseNs_;
  const int64_t blockPauseNs_;
  std::mutex passLock_;
  // When the next pass may begin (monotonic): the last pass's end, which
  // follows the pause after its last block, plus the pause between passes.
  std::atomic<int64_t> nextPassNs_{0};
};

}  // namespace tarvex
