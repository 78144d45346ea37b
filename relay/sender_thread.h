// The send thread of one sender: in passes under GlobalLock it takes up to
// 10 blocks from the sender's queue, delivers each by the sender's protocol,
// writes the " >> out_" line of each block that went out and counts it.
//
// It shares the queue and the statistics with its sender, delivers through
// the sender's endpoint and holds that endpoint weakly: once the sender released the endpoint the thread ends at
// its next pass, and an endpoint in use during a pass lives until the pass
// is over (it is let go after GlobalLock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/datadefs_common.h"
#include "common/worker_thread.h"

namespace tarvex {

class TDeliveringEndpoint;
class TPassPacer;

// A sender's statistics, shared with its send thread; under GlobalLock.
struct TSenderStats {
  int64_t MsgCnt = 0;   // blocks sent
  int64_t MsgData = 0;  // bytes taken for sending, sent or not
  TDateTime LastSend = 0;
};

class TSenderThread : public TWorkerThread {
 public:
  // Created suspended; Start() runs it.
  TSenderThread(std::shared_ptr<TSenderStats> stats, std::weak_ptr<TDeliveringEndpoint> endpoint,
                const TConfigData& config, PIpDataList queue, int32_t index);

  // One pass under GlobalLock; returns the number of pauses it made after
  // blocks, or -1 when its endpoint is gone. Its own thread.
  int Pass(const TPassPacer& pacer);

 protected:
  void Execute() override;
  void WakeUp() noexcept override;

 private:
  const std::shared_ptr<TSenderStats> FStats;
  const std::weak_ptr<TDeliveringEndpoint> FEndpoint;
  const TConfigData FConfig;
  const PIpDataList FQueue;
  const int32_t FIndex;
  const std::string FOutMarker;  // " >> out_" and the index
};

}  // namespace tarvex
