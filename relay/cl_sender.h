// One configured sender: owns its endpoint, opens and reopens it, starts the
// send thread that drains its queue, and passes what its peer answers on to
// the receivers through ReturnList.
//
// Its state (SenderState, relay/sender_thread.h), read by IsUp, by the
// receive path's promise rule and by the send thread, which asks it before
// it takes each block:
//
//   state | the send thread               | becomes
//   ------+--------------------------------+----------------------------------
//   up    | takes and delivers; promised   | slow: a delivery under way makes
//         | bodies                         |   no progress for 2 s, or the
//         |                                |   peer is full (block put back)
//         |                                | down: the endpoint closes, or a
//         |                                |   delivery finds the peer taking
//         |                                |   no blocks (block put back)
//   slow  | takes and delivers; promised   | up: a delivery ends within 2 s
//         | nothing                        |   of its last progress, or
//         |                                |   nothing is left to send
//         |                                | down: as from up
//   down  | takes no block and ends;       | up: the endpoint opens again (a
//         | promised nothing while another |   connection kind, the check or
//         | sender is up. Exception: an    |   iIpcTime); the one try of an
//         | HTTP POST or serial sender,    |   HTTP POST or serial sender
//         | whose endpoint stays open,     |   ends delivered or failed (a
//         | tries its head block once per  |   bare connect is not enough)
//         | check                          |
//
// A "peer takes none" belongs to the opening in which its delivery began: a
// connection that the check opened again meanwhile stays up, and the send
// thread goes on over it. Server-role endpoints (TCP and UDP servers) never
// find their peer taking none while they listen.
//
// Threads: the main thread creates, opens and frees a sender. The endpoint's
// callbacks never touch this object, and the send thread holds only shared
// parts (the queue, the statistics, the endpoint), so a sender may be freed
// while they still run; the send thread ends after its current pass. The
// destructor takes no lock (the shutdown frees senders under GlobalLock).
//
// Threads per sender: at most one send thread is alive; a check starts one
// only when none is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/datadefs_common.h"
#include "common/sync_queue.h"
#include "relay/sender_state.h"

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

  // The state by the table above. Under GlobalLock (which keeps the sender).
  TSenderState State() const;
  // Up: promised bodies. Under GlobalLock.
  bool IsUp() const { return State() == TSenderState::Up; }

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
