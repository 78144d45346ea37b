// The rule of a sender's queue: what it keeps, what it drops, what it
// promises.
//
// A queue holds at most kSenderQueueMaxBlocks blocks and kSenderQueueMaxBytes
// bytes; a single block larger than that is taken when nothing else waits.
// A block for which an HTTP client was answered 200 is promised: no later
// arrival drops it, so the send thread takes it and delivers or fails it.
// To make room for a new block the queue drops its oldest blocks that are
// not promised; when the promised ones alone leave no room, the new block
// (which is then never a promised one) is refused. Each dropped or refused
// block is counted in the queue's drop count, which the main loop reports
// ("SENDER_0: queue full, 37 blocks dropped").
//
// The receive path promises a block to a queue only when it fits beside the
// promised blocks already there (CanPromise), and decides and queues under
// GlobalLock in one hold, so a promise can always be kept.
#pragma once

#include <cstddef>

#include "common/datadefs_common.h"

namespace tarvex {

// Whether a promised block of len bytes fits beside the promised blocks
// that wait in queue. Under GlobalLock.
bool CanPromise(TIpDataList& queue, size_t len);

struct TQueued {
  bool Taken = false;     // the block waits in the queue now
  bool WasEmpty = false;  // no block waited before it
};
// Appends block by the rule above. Under GlobalLock.
TQueued QueueBlock(TIpDataList& queue, PIpData block);

}  // namespace tarvex
