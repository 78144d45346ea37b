// The receive path of one receiver: counting, the traffic line, the input
// data processor and the fan-out into every sender's queue.
//
// A TReceiveState is shared by its TProxyListener and by every callback and
// thread that delivers blocks for it, so it outlives whichever of them ends
// last. Its counters and processor handle are guarded by GlobalLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/datadefs_common.h"

namespace tarvex {

class TReceiveState {
 public:
  // senderList must outlive every thread that may deliver a block.
  TReceiveState(int32_t index, const TConfigData& config, std::vector<PSenderEntry>& senderList);
  TReceiveState(const TReceiveState&) = delete;
  TReceiveState& operator=(const TReceiveState&) = delete;

  // Handles one received block; takes GlobalLock. Blocks of length 0 or
  // less, and every block after Shut(), are ignored. Any thread.
  void DataReceived(const void* data, int32_t len);
  // The same for a block whose bytes the receive path may keep: the last
  // sender's copy is the block itself. Any thread.
  void DataReceived(std::string&& block);
  // The same for a block whose sender can send it again (an HTTP POST
  // body): it is promised to every sender that is up (TProxySender::IsUp),
  // or to every sender when none is, and handled only when each of them can
  // take it as a promised block (relay/sender_queue.h). Otherwise it goes
  // to no sender, it is counted (TakeRefused), and the result is false (the
  // client is answered 503). After Shut() the result is false too, uncounted.
  // Decided and queued in one hold of GlobalLock. Any thread.
  bool OfferBlock(const void* data, int32_t len);
  // The blocks OfferBlock refused for want of room since the last call.
  // Any thread.
  uint64_t TakeRefused();

  // Ends the receive path: once it returns, no block is handled any more and
  // the input processor library is released (after a call in progress). Takes
  // GlobalLock; call it without holding it. Main thread.
  void Shut();

  int32_t Index() const { return index_; }
  const TConfigData& Config() const { return config_; }

  // Statistics, read and written under GlobalLock.
  int64_t MsgCnt = 0;
  int64_t MsgData = 0;
  TDateTime LastRecv = 0;

 private:
  // One processor step on block: logs its lines and applies its result.
  void RunProcessor(const TDynLib& lib, const std::string& param, const char* prefix, bool logOutput,
                    std::string& block) const;
  enum class TReceived { Taken, Full, Shut };
  // DataReceived and OfferBlock; admit: refuse when a sender it is
  // promised to is full.
  TReceived Receive(std::string block, bool admit);
  // Which senders a block of len bytes is promised to (those that are up,
  // or all when none is); false when one of them cannot take it. Under
  // GlobalLock.
  bool PromiseSenders(size_t len, std::vector<bool>& promised) const;

  const int32_t index_;
  const std::string indexText_;
  const std::string incMarker_;  // " << inc_" and the index
  const TConfigData config_;
  std::vector<PSenderEntry>& senderList_;
  std::shared_ptr<TDynLib> procLib_;  // under GlobalLock; a call holds its own reference
  bool shut_ = false;                 // under GlobalLock
  std::atomic<uint64_t> refused_{0};
};

}  // namespace tarvex
