// The rule of a sender's queue: what it keeps, what it drops, what it
// promises.
//
// A queue holds at most kSenderQueueMaxBlocks blocks and kSenderQueueMaxBytes
// bytes; a single block larger than that is taken when nothing else waits.
// A block for which an HTTP client was answered 200 is promised: no later
// arrival drops it, so it waits until the send thread can take it (the
// thread takes nothing while its endpoint is not open) and then delivers
// it or counts it as not delivered.
// To make room for a new block the queue drops its oldest blocks that are
// not promised; when the promised ones alone leave no room, the new block
// (which is then never a promised one) is refused. Each dropped or refused
// block is counted in the queue's drop count, which the main loop reports
// ("SENDER_0: queue full, 37 blocks dropped").
//
// The receive path promises a block to a queue only when it fits beside the
// promised blocks already there (CanPromise), and decides and queues under
// GlobalLock in one hold, so a promise is always kept. Two things may take
// a queue one block beyond its bounds, never more: an output plug-in that
// makes a promised block longer than it was when it was admitted, and a
// promised block that the send thread puts back (ReturnBlock) while another
// was admitted in its place.
#pragma once

#include <cstddef>

#include "common/datadefs_common.h"

namespace tarvex {

// Whether a promised block of len bytes fits beside the promised blocks
// that wait in queue. Under GlobalLock.
bool CanPromise(TIpDataList& queue, size_t len);

struct TQueued {
  bool Taken = false;  // the block waits in the queue now
};
// Appends block by the rule above. Under GlobalLock.
TQueued QueueBlock(TIpDataList& queue, PIpData block);
// Puts a block that the send thread took and could not hand to its
// endpoint back at the head of the queue, by the same rule: as the oldest
// block it is the first to make way when it is not promised (and is then
// counted as dropped). Under GlobalLock.
void ReturnBlock(TIpDataList& queue, PIpData block);

}  // namespace tarvex
