// The short-lived thread of an HTTP polling receiver: one GET of the
// configured URL, and a non-empty response body (of any status) handed on
// as one block.
//
// It follows the lifetime model of TWorkerThread: it owns a copy of the
// configuration and its callback, and its owner keeps it. Telling it to
// terminate ends its request at once (or keeps it from starting); a
// thread told to terminate hands on nothing. A failed request hands on
// nothing and reports nothing.
#pragma once

#include <cstdint>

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

 protected:
  void Execute() override;
  // Ends the request under way.
  void WakeUp() noexcept override { abort_.Abort(); }

 private:
  const TConfigData FConfig;
  THttpAbort abort_;
};

}  // namespace tarvex
