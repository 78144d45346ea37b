/*
 * Pauses sleep to absolute monotonic deadlines: a pass waits under the pacer's lock until
 * nextPassNs_, and its end sets that deadline one pass pause later, which PauseBetweenPasses also
 * waits for.
 */
#include "relay/pacing.h"

#include <cerrno>
#include <ctime>

#include "common/datetime.h"

namespace tarvex {
namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSec = 1000000000;

void SleepUntilNs(int64_t deadline) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline / kNsPerSec);
  ts.tv_nsec = static_cast<long>(deadline % kNsPerSec);
  // The deadline is absolute, so a sleep cut short by a signal resumes without lengthening the
  // pause.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

void PauseMs(int ms) { SleepUntilNs(MonotonicNs() + ms * kNsPerMs); }

TPassPacer::TPassPacer(int passPauseMs, int blockPauseMs)
    : passPauseNs_(passPauseMs * kNsPerMs), blockPauseNs_(blockPauseMs * kNsPerMs) {}

TPassPacer::TPass::TPass(TPassPacer& pacer) : pacer_(pacer), lock_(pacer.passLock_) {
  // A thread that replaced another may come here while the other's pause
  // still runs.
  SleepUntilNs(pacer_.nextPassNs_.load());
}

// Stamped once the pass is over, its block pauses included: a pass ending at 5 ms with the default
// 10 ms pause lets the next begin at 15 ms.
TPassPacer::TPass::~TPass() { pacer_.nextPassNs_.store(MonotonicNs() + pacer_.passPauseNs_); }

void TPassPacer::TPass::PauseAfterBlock() const { SleepUntilNs(MonotonicNs() + pacer_.blockPauseNs_); }

void TPassPacer::PauseBetweenPasses() const { SleepUntilNs(nextPassNs_.load()); }

}  // namespace tarvex
