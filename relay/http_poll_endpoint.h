// The HTTP poll endpoint kind: a receiver in client role that fetches its
// URL with GET every HttpClientGetFreq seconds (at least one), each GET on a
// THttpGetListenerThread of its own, and hands a non-empty body to the
// receive path.
//
// The endpoint keeps one GET worker, and at most one answer of it waits for
// or is on the receive path, so the memory and threads of polling stay
// bounded however slow the server or the receive path. A tick that finds
// that answer still there starts no GET; otherwise it tells the worker to
// terminate, which ends a request still under way at once and discards its
// answer, and starts a new one. So only a body that arrives within its
// period is relayed. Such ticks are counted (Unrelayed), and so are GETs a
// tick ended after their answer had begun to arrive; a server that does not
// answer is not. A worker that delivered lets go of the slot. Close stops
// the timer and the worker.
#pragma once

#include <atomic>
#include <memory>

#include "relay/endpoint.h"

namespace tarvex {

class TTimer;
struct TGetWorker;

class THttpPollEndpoint final : public TEndpoint {
 public:
  explicit THttpPollEndpoint(TEndpointContext context);
  ~THttpPollEndpoint() override;

  // Enables the poll timer (an enabled timer keeps its period); true. Main thread.
  bool Open() override;
  // Whether the poll timer runs. Main thread.
  bool IsOpen() const override;
  // Stops the poll timer and the GET worker. Main thread.
  void Close() override;
  // The answers not relayed because an earlier one was still in progress.
  std::shared_ptr<TUnrelayed> Unrelayed() const override;

 private:
  void OnPollTimer();

  std::unique_ptr<TTimer> pollTimer_;  // main thread
  const std::shared_ptr<TGetWorker> worker_;  // the GET threads hold it weakly
  // Shared with the GET threads: an answer beyond the bound was told.
  const std::shared_ptr<std::atomic<bool>> oversizeTold_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tarvex
