// One configured receiver: owns its endpoint, opens and reopens it through
// the endpoint, and hands every received block to the receive path.
//
// Threads: the main thread creates, opens, closes and frees a receiver and
// calls IsActive and SendKeepAlive. The endpoint's callbacks and the worker
// threads never touch this object: they share a TReceiveState (counters,
// input processor, receive path) and the endpoint itself, so a receiver may
// be freed while they still run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/datadefs_common.h"
#include "common/sync_queue.h"

namespace tarvex {

class TEndpoint;
class TNameLookups;
class TReceiveState;
class TUnrelayed;

class TProxyListener {
 public:
  // Creates the endpoint of the configured kind; opens nothing. The three
  // lists must outlive every thread; names: the process's name look-ups
  // (null: the endpoint keeps its own). Main thread.
  static std::shared_ptr<TProxyListener> Create(int32_t index, const TConfigData& config,
                                                std::vector<PSenderEntry>& senderList,
                                                TThreadList<PIpData>& returnList,
                                                TThreadList<PIpcMsg>& ipcMsgList,
                                                std::shared_ptr<TNameLookups> names = nullptr);
  // Closes. Main thread, without GlobalLock, like Close.
  ~TProxyListener();
  TProxyListener(const TProxyListener&) = delete;
  TProxyListener& operator=(const TProxyListener&) = delete;

  // Opens or reopens the endpoint and starts its worker threads. True when
  // an opening was tried (nobody reads it). Main thread.
  bool Open();
  // Stops the receive path, tells the threads to end, releases the endpoint
  // and the input processor; no block is handled after it returns. Once
  // closed, the receiver holds no endpoint; a second call changes nothing.
  // Main thread, without GlobalLock (freeing a connection waits for
  // callbacks that take it).
  void Close();
  // The shutdown, before Close: a serial line gets until notAfterMs to take
  // the answers its driver still holds. Main thread, without GlobalLock.
  void FinishOutput(int64_t notAfterMs);
  // Whether the endpoint is open. Main thread.
  bool IsActive();
  // The endpoint's keep-alive ("a" on a client connection with a peer). Main thread.
  void SendKeepAlive();
  // What the endpoint counts of the input it let go of (none for most
  // kinds); it stays valid after Close. Main thread.
  std::shared_ptr<TUnrelayed> Unrelayed() const;

  // Hands one block to the receive path. Any thread.
  void DataReceived(const void* data, int32_t len);
  // Gives the number of bodies answered 503 for want of room since its last
  // call; stays valid after the receiver is gone. Main thread.
  std::function<uint64_t()> RefusedCount() const;

  // Statistics: read and written under GlobalLock.
  int64_t MsgCnt() const;
  int64_t MsgData() const;
  TDateTime LastRecv() const;
  void SetLastRecv(TDateTime value);
  void SetMsgCnt(int64_t value);
  void SetMsgData(int64_t value);

 private:
  TProxyListener(int32_t index, const TConfigData& config, std::vector<PSenderEntry>& senderList,
                 TThreadList<PIpData>& returnList, TThreadList<PIpcMsg>& ipcMsgList,
                 std::shared_ptr<TNameLookups> names);

  std::shared_ptr<TReceiveState> FState;
  std::shared_ptr<TEndpoint> FEndpoint;  // none once closed
};

}  // namespace tarvex
