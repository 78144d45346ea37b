/*
 * Keeps a byte count under the list's lock. AddLine raises it and drops old lines to stay under
 * kMaxBytes. TakeAll moves the lines out without lowering it; the taken batch's destructor lowers
 * it through Written once the lines are written. PopFront, Clear and Release lower it as lines
 * leave.
 */
#include "common/log_queue.h"

namespace tarvex {

TTakenLogLines::~TTakenLogLines() { queue_.Written(bytes_); }

void TLogQueue::AddLine(PLogData line) {
  std::deque<PLogData> gone;  // freed after the lock
  {
    auto locked = LockList();
    if (!locked.IsOpen()) return;
    auto& items = locked.Items();
    const std::size_t size = line->Msg.size();
    // A line larger than the bound, taken whole, stays until the main loop
    // (woken for it) takes it: the lines that do not fit beside it go.
    while (!items.empty() && bytes_ + size > kMaxBytes && items.front()->Msg.size() <= kMaxBytes) {
      bytes_ -= items.front()->Msg.size();
      gone.push_back(std::move(items.front()));
      items.pop_front();
    }
    // Example: with 10 MiB counted and an 8 MiB line arriving, front lines go until the count is 8
    // MiB or less; only an oversized waiting line left at the front makes the new line go instead.
    if (!items.empty() && bytes_ + size > kMaxBytes) {
      gone.push_back(std::move(line));
    } else {
      bytes_ += size;
      items.push_back(std::move(line));
    }
  }
  CountDropped(gone.size());
}

TTakenLogLines TLogQueue::TakeAll() {
  std::deque<PLogData> lines;
  std::size_t bytes = 0;
  {
    auto locked = LockList();
    lines.swap(locked.Items());
    for (const auto& l : lines) bytes += l->Msg.size();
  }
  return TTakenLogLines(*this, std::move(lines), bytes);
}

void TLogQueue::Written(std::size_t bytes) {
  auto locked = LockList();
  // Clamped at zero because Release zeroes the count while a taken batch may still be alive and
  // report its bytes later.
  bytes_ = bytes_ > bytes ? bytes_ - bytes : 0;
}

bool TLogQueue::PopFront(PLogData& out) {
  auto locked = LockList();
  auto& items = locked.Items();
  if (items.empty()) return false;
  out = std::move(items.front());
  items.pop_front();
  bytes_ -= out->Msg.size();
  return true;
}

void TLogQueue::Clear() {
  std::deque<PLogData> gone;
  auto locked = LockList();
  gone.swap(locked.Items());
  for (const auto& l : gone) bytes_ -= l->Msg.size();
}

void TLogQueue::Release() {
  TThreadList<PLogData>::Release();
  auto locked = LockList();
  bytes_ = 0;
}

std::size_t TLogQueue::Bytes() {
  auto locked = LockList();
  return bytes_;
}

}  // namespace tarvex
