// The write-back thread of a receiver whose endpoint answers its peer
// (UDP, TCP, serial): it takes the answers that senders' peers sent back out
// of ReturnList and delivers them through the receiver's endpoint.
//
// It holds its endpoint weakly: once the receiver released the endpoint the
// thread ends at its next pass, and an endpoint in use during a pass lives
// until that pass is over. Takes only the lock of ReturnList (and LogQueue),
// never GlobalLock, and none while it delivers or pauses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/datadefs_common.h"
#include "common/worker_thread.h"

namespace tarvex {

class TDeliveringEndpoint;
class TPassPacer;

class TListenerThread : public TWorkerThread {
 public:
  // Created suspended; Start() runs it. returnList must outlive the thread.
  // pacer: shared by the write-back threads of one receiver, so that one
  // replacing another never writes to the peer at the same time and keeps
  // the pauses.
  TListenerThread(int32_t index, std::weak_ptr<TDeliveringEndpoint> endpoint, TThreadList<PIpData>& returnList,
                  std::shared_ptr<TPassPacer> pacer = MakePacer());

  // One pass: up to 10 answers, oldest first, with a pause after each
  // answer delivered. Returns the number of those pauses, or -1 when the
  // thread must end (its endpoint is gone, or it takes no answers and one
  // waits: that one stays for the other receivers). Its own thread only.
  int Pass();
  // The pacer of a receiver's write-back threads.
  static std::shared_ptr<TPassPacer> MakePacer();

 protected:
  void Execute() override;
  void WakeUp() noexcept override;

 private:
  const int32_t FIndex;
  const std::string FOutMarker;  // " >> out_" and the index
  const std::weak_ptr<TDeliveringEndpoint> FEndpoint;
  TThreadList<PIpData>& FReturnList;
  const std::shared_ptr<TPassPacer> FPacer;
};

}  // namespace tarvex
