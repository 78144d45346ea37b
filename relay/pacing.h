// The pauses of the send and write-back loops: a short pause after each
// block and a pause between passes kept on an absolute schedule, so that
// oversleeping and the time spent in a pass do not add up over many passes.
// One object per worker thread; used only on that thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace tarvex {

// Sleeps ms milliseconds on the monotonic clock, resuming after signals.
void PauseMs(int ms);

class TPassPacer {
 public:
  // passPauseMs: the pause between passes; blockPauseMs: the pause after a block.
  TPassPacer(int passPauseMs, int blockPauseMs);

  // After a block of a pass, before the pass's next block (the last
  // block's pause is part of PauseBetweenPasses).
  void PauseAfterBlock() const;
  // After a pass in which `blocks` blocks paused: sleeps until the next pass
  // is due. A pass that overran its schedule by more than half the pause
  // (slow peer, long wait for a lock) starts a new schedule with a full pause,
  // so the pause never drops below half its length.
  void PauseBetweenPasses(int blocks);

 private:
  const int64_t passPauseNs_;
  const int64_t blockPauseNs_;
  int64_t nextPassNs_;  // when the next pass is due (monotonic)
};

}  // namespace tarvex
