// One configured sender: owns its endpoint, opens and reopens it, starts the
// send thread that drains its queue, and passes what its peer answers on to
// the receivers through ReturnList.
//
// Threads: the main thread creates, opens and frees a sender. The endpoint's
// callbacks never touch this object, and the send thread holds only shared
// parts (the queue, the statistics, the endpoint), so a sender may be freed
// while they still run; the send thread ends after its current pass. The
// destructor takes no lock (the shutdown frees senders under GlobalLock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/datadefs_common.h"
#include "common/sync_queue.h"

namespace tarvex {

class TEndpoint;
class TNameLookups;
struct TSenderStats;

class TProxySender {
 public:
  // Creates the endpoint of the configured kind; opens nothing.
  // returnList must outlive every thread; names: the process's name
  // look-ups (null: the endpoint keeps its own). Main thread.
  static std::shared_ptr<TProxySender> Create(int32_t index, const TConfigData& config, PIpDataList queue,
                                              TThreadList<PIpData>& returnList,
                                              std::shared_ptr<TNameLookups> names = nullptr);
  // Tells the send thread to end and releases the endpoint. Main thread.
  ~TProxySender();
  TProxySender(const TProxySender&) = delete;
  TProxySender& operator=(const TProxySender&) = delete;

  // Connects or reconnects the endpoint, which starts a send thread when it
  // can deliver; always true. Main thread.
  bool Open();
  // Whether the endpoint is open (its peer reachable, as the kind tells).
  // Main thread, or any thread under GlobalLock (which keeps the sender).
  bool IsOpen() const;

  // Whether the sender delivers, so that its queue may hold a client back:
  // its endpoint is open (an HTTP POST sender's is not from a POST that got
  // no answer until a connect succeeds) and, while blocks wait for it or
  // are being delivered, one was handled (went out, failed at once, or
  // bytes of one reached the peer) within the last kStallMs. A sender whose
  // endpoint has just opened again is up at once. A stalled peer holds up
  // only its own sender. Under GlobalLock.
  bool IsUp() const;
  static constexpr int64_t kStallMs = 2000;
  // A block was queued for it; wasEmpty: none waited before. Under GlobalLock.
  void NoteQueued(bool wasEmpty);

  // Its blocks not yet delivered: waiting in its queue or being delivered.
  // Takes GlobalLock; any thread that does not hold it.
  size_t Undelivered() const;

  // The shutdown: ends the delivery under way (an HTTP POST at once) and
  // every later one; such a block goes back to the queue. Main thread.
  void AbortDeliveries();
  // The shutdown, after TakeLeftovers and outside GlobalLock: a serial line
  // gets until notAfterMs to take what its driver still holds. Main thread.
  void FinishOutput(int64_t notAfterMs);
  // Whether a block is being delivered. Any thread.
  bool Delivering() const;
  // The shutdown: the blocks that wait or are still being delivered, which
  // from now on are neither taken, nor logged or counted as delivered.
  // Takes GlobalLock; main thread.
  size_t TakeLeftovers();
  // Gives the number of blocks not delivered since its last call; stays
  // valid after the sender is gone. Main thread.
  std::function<uint64_t()> NotDeliveredCount() const;

  // Statistics: read and written under GlobalLock.
  int64_t MsgCnt() const;
  int64_t MsgData() const;
  TDateTime LastSend() const;
  void SetLastSend(TDateTime value);
  void SetMsgCnt(int64_t value);
  void SetMsgData(int64_t value);

  // An answer of the peer: logged and appended to ReturnList. Any thread.
  void DataReceivedBack(const void* data, int32_t len);

 private:
  TProxySender(int32_t index, const TConfigData& config, PIpDataList queue, TThreadList<PIpData>& returnList,
               std::shared_ptr<TNameLookups> names);

  TThreadList<PIpData>& FReturnList;
  const PIpDataList FQueue;
  std::shared_ptr<TSenderStats> FStats;
  std::shared_ptr<TEndpoint> FEndpoint;
};

// The answer path shared by every sender: the line " << inc [len] : hex" and
// the append to returnList (oldest dropped while more than 1000 wait).
// Any thread; takes only the lock of returnList (and of LogQueue).
void DataReceivedBack(TThreadList<PIpData>& returnList, const void* data, int32_t len);

}  // namespace tarvex
