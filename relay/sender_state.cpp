/*
 * Changes the sender's state word so that the generation and the state always move together,
 * retrying each compare-exchange until it lands. Starts records the delivery's generation, and
 * PeerGone writes down only while that generation is still current. Now combines the stored state
 * with the endpoint's openness and the live stall clock.
 */
#include "relay/sender_state.h"

namespace tarvex {

void TSenderHealth::Opened() {
  uint64_t w = word_.load();
  // On failure compare_exchange_weak reloads w, so the new generation is always one above the
  // latest.
  while (!word_.compare_exchange_weak(w, Word(GenerationOf(w) + 1, TSenderState::Up))) {
  }
}

void TSenderHealth::Store(TSenderState s) {
  uint64_t w = word_.load();
  while (!word_.compare_exchange_weak(w, Word(GenerationOf(w), s))) {
  }
}

void TSenderHealth::Starts(int64_t nowMs) {
  deliveryGeneration_ = GenerationOf(word_.load());
  progressMs_.store(nowMs);
  delivering_.store(true);
}

void TSenderHealth::Answered(int64_t nowMs) {
  // For example, progress stamped at 1000 and answered at 3000 gives 2000 ≥ kStallMs, so slow.
  const bool stalled = nowMs - progressMs_.load() >= kStallMs;
  delivering_.store(false);
  Store(stalled ? TSenderState::Slow : TSenderState::Up);
}

bool TSenderHealth::PeerGone() {
  delivering_.store(false);
  uint64_t w = word_.load();
  do {
    // A newer opening exists: its state stays.
    if (GenerationOf(w) != deliveryGeneration_) return false;
  } while (!word_.compare_exchange_weak(w, Word(deliveryGeneration_, TSenderState::Down)));
  return true;
}

void TSenderHealth::PeerFull() {
  delivering_.store(false);
  Store(TSenderState::Slow);
}

TSenderState TSenderHealth::Now(bool open, bool waiting, int64_t nowMs) const {
  if (!open) return TSenderState::Down;
  const TSenderState stored = StateOf(word_.load());
  if (stored == TSenderState::Down) return stored;
  const bool delivering = delivering_.load();
  // A stalled delivery reads slow even while the stored state is up.
  if (delivering && nowMs - progressMs_.load() >= kStallMs) return TSenderState::Slow;
  // Slowness is a verdict on deliveries: with nothing to send there is none.
  if (stored == TSenderState::Slow && !delivering && !waiting) return TSenderState::Up;
  return stored;
}

}  // namespace tarvex
