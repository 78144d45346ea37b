#include "relay/sender_queue.h"

#include <deque>

namespace tarvex {
namespace {
size_t SizeOf(const PIpData& b) { return b ? b->Data.size() : 0; }
bool IsPromised(const PIpData& b) { return b && b->Promised; }

size_t BytesOf(const std::deque<PIpData>& items) {
  size_t bytes = 0;
  for (const PIpData& b : items) bytes += SizeOf(b);
  return bytes;
}

// Whether size more bytes fit beside items, which hold bytes.
bool Fits(const std::deque<PIpData>& items, size_t bytes, size_t size) {
  return items.empty() || (items.size() + 1 <= kSenderQueueMaxBlocks && bytes + size <= kSenderQueueMaxBytes);
}

// Moves the oldest blocks that are not promised into gone until size more
// bytes fit, or none is left to drop.
void MakeRoom(std::deque<PIpData>& items, size_t& bytes, size_t size, std::deque<PIpData>& gone) {
  for (auto it = items.begin(); !Fits(items, bytes, size) && it != items.end();) {
    if (IsPromised(*it)) {
      ++it;
      continue;
    }
    bytes -= SizeOf(*it);
    gone.push_back(std::move(*it));
    it = items.erase(it);
  }
}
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
    size_t bytes = BytesOf(items);
    const size_t size = block->Data.size();
    MakeRoom(items, bytes, size, gone);
    // A promised block always fits: it was offered only where it does.
    if (Fits(items, bytes, size) || block->Promised) {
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

void ReturnBlock(TIpDataList& queue, PIpData block) {
  if (!block) return;
  std::deque<PIpData> gone;
  {
    auto locked = queue.LockList();
    if (!locked.IsOpen()) return;
    auto& items = locked.Items();
    size_t bytes = BytesOf(items);
    // Blocks queued meanwhile may have taken its place: it is the oldest,
    // so it is the first to make way when it is not promised.
    const size_t size = block->Data.size();
    if (Fits(items, bytes, size) || block->Promised) {
      MakeRoom(items, bytes, size, gone);
      items.push_front(std::move(block));
    } else {
      gone.push_back(std::move(block));
    }
  }
  queue.CountDropped(gone.size());
}

}  // namespace tarvex
