// The short-lived thread of an HTTP polling receiver: one GET of the
// configured URL, and a non-empty response body (of any status) handed on
// as one block.
//
// It follows the lifetime model of TWorkerThread: it owns a copy of the
// configuration and its callback, and frees itself when the request is over.
// Telling it to terminate does not cut its request short (the request is
// bounded by the HTTP client's time limits); it only makes the thread
// discard the body. A failed request hands on nothing and reports nothing.
#pragma once

#include <cstdint>

#include "common/datadefs_common.h"
#include "common/worker_thread.h"

namespace tarvex {

class THttpGetListenerThread : public TWorkerThread {
 public:
  // Created suspended; set OnDataReceived, then Start() runs it.
  THttpGetListenerThread(int32_t index, const TConfigData& config);

  // Called on this thread with the block built from the body. Set before Start().
  TOnDataReceived OnDataReceived;

 protected:
  void Execute() override;

 private:
  const TConfigData FConfig;
};

}  // namespace tarvex
