#include "relay/http_poll_endpoint.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

#include "common/sync_queue.h"
#include "relay/http_get_thread.h"

namespace tarvex {

// The newest GET thread, kept by the endpoint: replaced by the ticks,
// stopped by Close and let go by the GET thread that delivers. Its lock is
// taken alone, never with another.
struct TGetWorker {
  std::mutex Mutex;
  std::shared_ptr<TWorkerThread> Thread;
  // Takes the thread out of the slot, putting next in; the caller tells the
  // one it got to terminate, outside the lock.
  std::shared_ptr<TWorkerThread> Swap(std::shared_ptr<TWorkerThread> next) {
    std::lock_guard<std::mutex> g(Mutex);
    return std::exchange(Thread, std::move(next));
  }
  // Lets go of the thread while it is still `caller` (compared, never
  // used); a newer one stays. Let go outside the lock, like what Swap
  // returns.
  void Forget(const TWorkerThread* caller) {
    std::shared_ptr<TWorkerThread> gone;
    std::lock_guard<std::mutex> g(Mutex);
    if (Thread.get() == caller) gone = std::move(Thread);
  }
};

namespace {

// The poll period: a period under one second would start a request thread
// every millisecond, so the shortest is the key's own unit.
int PollIntervalMs(int32_t seconds) {
  return static_cast<int>(std::clamp<int64_t>(int64_t{seconds} * 1000, 1000, INT_MAX));
}

// A GET thread's block: on to the receive path, then the slot lets go of
// the calling thread, which is done. A tick may have started a newer thread
// while the block was on the receive path; that one goes on. Runs on the
// GET thread, `self`.
void OnThreadData(const TIpData* data, const std::function<void(const void*, int32_t)>& onBlock,
                  const std::weak_ptr<TGetWorker>& worker, const TWorkerThread* self) {
  if (data && !data->Data.empty() && onBlock) onBlock(data->Data.data(), data->Len());
  if (const auto slot = worker.lock()) slot->Forget(self);
}

}  // namespace

THttpPollEndpoint::THttpPollEndpoint(TEndpointContext context)
    : TEndpoint(std::move(context)), worker_(std::make_shared<TGetWorker>()) {
  pollTimer_ = std::make_unique<TTimer>();
  pollTimer_->SetInterval(PollIntervalMs(Context().Config.HttpClient.HttpClientGetFreq));
  pollTimer_->SetOnTimer([this] { OnPollTimer(); });
}

THttpPollEndpoint::~THttpPollEndpoint() { Close(); }

bool THttpPollEndpoint::Open() {
  if (!pollTimer_) return false;
  pollTimer_->SetEnabled(true);
  return true;
}

bool THttpPollEndpoint::IsOpen() const { return pollTimer_ && pollTimer_->Enabled(); }

void THttpPollEndpoint::Close() {
  pollTimer_.reset();
  if (const auto thread = worker_->Swap(nullptr)) thread->Terminate();
}

void THttpPollEndpoint::OnPollTimer() {
  // A tick never ends the main loop: a thread that cannot be made or
  // started is reported and the next tick tries again.
  try {
    auto thread = TWorkerThread::Make<THttpGetListenerThread>(Context().Index, Context().Config);
    // The thread holds the receive path and its slot weakly, never the
    // endpoint, and itself only as an address to compare.
    thread->OnDataReceived = [onBlock = Context().OnBlock, worker = std::weak_ptr<TGetWorker>(worker_),
                              self = static_cast<const TWorkerThread*>(thread.get())](const TIpData* data) {
      OnThreadData(data, onBlock, worker, self);
    };
    thread->OversizeTold = oversizeTold_;
    if (const auto previous = worker_->Swap(thread)) previous->Terminate();
    if (!thread->Start()) AddLog(Context().StatusPrefix + "thread general error");
  } catch (const std::exception&) {
    AddLog(Context().StatusPrefix + "thread general error");
  }
}

}  // namespace tarvex
