/*
 * A thread-local pointer names the stamp of the innermost live TDeliveryProgress;
 * NoteDeliveryProgress writes monotonic ms there, and destruction restores the previous pointer.
 */
#include "common/delivery_progress.h"

#include "common/datetime.h"

namespace tarvex {
namespace {
thread_local std::atomic<int64_t>* tProgress = nullptr;
}

TDeliveryProgress::TDeliveryProgress(std::atomic<int64_t>& stamp) : previous_(tProgress) { tProgress = &stamp; }

TDeliveryProgress::~TDeliveryProgress() { tProgress = previous_; }

void NoteDeliveryProgress() {
  if (tProgress) tProgress->store(MonotonicMs());
}

}  // namespace tarvex
