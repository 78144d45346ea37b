#include "relay/sender_queue.h"

#include <deque>

namespace tarvex {
namespace {
size_t SizeOf(const PIpData& b) { return b ? b->Data.size() : 0; }
bool IsPromised(const PIpData& b) { return b && b->Promised; }
}  // namespace

bool CanPromise(TIpDataList& queue, size_t len) {
  auto locked = queue.LockList();
  size_t blocks = 0, bytes = 0;
  for (const PIpData& b : locked.Items()) {
    if (!IsPromised(b)) continue;
    ++blocks;
    bytes += SizeOf(b);
  }
  return blocks == 0 || (blocks + 1 <= kSenderQueueMaxBlocks && bytes + len <= kSenderQueueMaxBytes);
}

TQueued QueueBlock(TIpDataList& queue, PIpData block) {
  TQueued result;
  if (!block) return result;
  std::deque<PIpData> gone;  // freed after the lock
  {
    auto locked = queue.LockList();
    if (!locked.IsOpen()) return result;
    auto& items = locked.Items();
    result.WasEmpty = items.empty();
    size_t bytes = 0;
    for (const PIpData& b : items) bytes += SizeOf(b);
    const size_t size = block->Data.size();
    const auto fits = [&] {
      return items.empty() || (items.size() + 1 <= kSenderQueueMaxBlocks && bytes + size <= kSenderQueueMaxBytes);
    };
    for (auto it = items.begin(); !fits() && it != items.end();) {
      if (IsPromised(*it)) {
        ++it;
        continue;
      }
      bytes -= SizeOf(*it);
      gone.push_back(std::move(*it));
      it = items.erase(it);
    }
    // A promised block always fits: it was offered only where it does.
    if (fits() || block->Promised) {
      items.push_back(std::move(block));
      result.Taken = true;
    } else {
      gone.push_back(std::move(block));
    }
  }
  queue.CountDropped(gone.size());
  if (result.Taken) queue.WakeWaiters();
  return result;
}

}  // namespace tarvex
