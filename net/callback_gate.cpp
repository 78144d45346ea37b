/*
 * Counts the calls inside a gate in two places: in total in inside_ under the mutex, and per
 * thread in a thread-local list. Close can then wait for every call except those running on its
 * own thread.
 */
#include "net/callback_gate.h"

#include <algorithm>
#include <vector>

namespace tarvex {
namespace {

// The gates the current thread is inside, innermost last.
thread_local std::vector<const TCallbackGate*> tlsEntered;

}  // namespace

int TCallbackGate::DepthOnThisThread() const {
  return static_cast<int>(std::count(tlsEntered.begin(), tlsEntered.end(), this));
}

bool TCallbackGate::Enter() {
  std::lock_guard<std::mutex> g(mutex_);
  if (closed_.load(std::memory_order_relaxed)) return false;
  ++inside_;
  tlsEntered.push_back(this);
  return true;
}

void TCallbackGate::Leave() {
  const auto it = std::find(tlsEntered.rbegin(), tlsEntered.rend(), this);
  if (it != tlsEntered.rend()) tlsEntered.erase(std::next(it).base());
  std::lock_guard<std::mutex> g(mutex_);
  --inside_;
  // Only a closed gate can have a Close waiting on cv_, so an open gate skips the notify.
  if (closed_.load(std::memory_order_relaxed)) cv_.notify_all();
}

void TCallbackGate::Close() {
  std::unique_lock<std::mutex> lk(mutex_);
  closed_.store(true, std::memory_order_release);
  const int own = DepthOnThisThread();
  // Only this thread's own entries may remain. For example, with own = 1, a Close from inside a
  // callback waits until inside_ drops to 1.
  cv_.wait(lk, [&] { return inside_ <= own; });
}

}  // namespace tarvex
