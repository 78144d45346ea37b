#include "relay/pacing.h"

#include <cerrno>

#include "common/datetime.h"

namespace tarvex {
namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSec = 1000000000;

void SleepUntilNs(int64_t deadline) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline / kNsPerSec);
  ts.tv_nsec = static_cast<long>(deadline % kNsPerSec);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

void PauseMs(int ms) { SleepUntilNs(MonotonicNs() + ms * kNsPerMs); }

TPassPacer::TPassPacer(int passPauseMs, int blockPauseMs)
    : passPauseNs_(passPauseMs * kNsPerMs), blockPauseNs_(blockPauseMs * kNsPerMs), nextPassNs_(MonotonicNs()) {}

void TPassPacer::PauseAfterBlock() const { SleepUntilNs(MonotonicNs() + blockPauseNs_); }

void TPassPacer::PauseBetweenPasses(int blocks) {
  nextPassNs_ += blocks * blockPauseNs_ + passPauseNs_;
  const int64_t now = MonotonicNs();
  if (nextPassNs_ < now + passPauseNs_ / 2) nextPassNs_ = now + passPauseNs_;
  SleepUntilNs(nextPassNs_);
}

}  // namespace tarvex
