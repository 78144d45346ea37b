#include "relay/sender_state.h"

namespace tarvex {

void TSenderHealth::Starts(int64_t nowMs) {
  progressMs_.store(nowMs);
  delivering_.store(true);
}

void TSenderHealth::Answered(int64_t nowMs) {
  const bool stalled = nowMs - progressMs_.load() >= kStallMs;
  delivering_.store(false);
  stored_.store(stalled ? TSenderState::Slow : TSenderState::Up);
}

void TSenderHealth::PeerGone() {
  delivering_.store(false);
  stored_.store(TSenderState::Down);
}

TSenderState TSenderHealth::Now(bool open, bool waiting, int64_t nowMs) const {
  if (!open) return TSenderState::Down;
  const TSenderState stored = stored_.load();
  if (stored == TSenderState::Down) return stored;
  const bool delivering = delivering_.load();
  if (delivering && nowMs - progressMs_.load() >= kStallMs) return TSenderState::Slow;
  // Slowness is a verdict on deliveries: with nothing to send there is none.
  if (stored == TSenderState::Slow && !delivering && !waiting) return TSenderState::Up;
  return stored;
}

}  // namespace tarvex
