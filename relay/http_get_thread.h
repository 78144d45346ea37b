// The short-lived thread of an HTTP polling receiver: one GET of the
// configured URL, and a non-empty response body (of any status) handed on
// as one block.
//
// It follows the lifetime model of TWorkerThread: it owns a copy of the
// configuration and its callbacks, and its owner keeps it. Telling it to
// terminate ends its request at once (or keeps it from starting); a
// thread told to terminate hands on nothing, and says so (OnCutShort) when
// its answer had begun to arrive. A failed request hands on
// nothing and reports nothing, except an answer beyond the client's bound
// (THttpSend::kMaxResponseBytes): one line, and no more until an answer
// within the bound has come (OversizeTold, shared by the receiver's
// threads).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/datadefs_common.h"
#include "common/worker_thread.h"
#include "relay/http_send.h"

namespace tarvex {

class THttpGetListenerThread : public TWorkerThread {
 public:
  // Created suspended; set OnDataReceived, then Start() runs it.
  THttpGetListenerThread(int32_t index, const TConfigData& config);

  // Called on this thread with the block built from the body. Set before Start().
  TOnDataReceived OnDataReceived;
  // Called on this thread when it was told to terminate after its answer
  // (the status line at least) had begun to arrive. Set before Start().
  std::function<void()> OnCutShort;
  // Whether the receiver has told of an answer beyond the bound since its
  // last answer within it. Set before Start(); none: every one is told.
  std::shared_ptr<std::atomic<bool>> OversizeTold;

 protected:
  void Execute() override;
  // Ends the request under way.
  void WakeUp() noexcept override { abort_.Abort(); }

 private:
  const TConfigData FConfig;
  const std::string prefix_;  // "RECEIVER_n: "
  THttpAbort abort_;
};

}  // namespace tarvex
