#include "relay/http_poll_endpoint.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "common/sync_queue.h"
#include "relay/http_get_thread.h"

namespace tarvex {

// The newest GET thread, written by the ticks and forgotten by the GET
// thread that delivers. Its lock is taken alone, never with another.
struct TNewestGetThread {
  std::mutex Mutex;
  std::weak_ptr<TWorkerThread> Thread;
};

namespace {

// The poll period: a period under one second would start a request thread
// every millisecond, so the shortest is the key's own unit.
int PollIntervalMs(int32_t seconds) {
  return static_cast<int>(std::clamp<int64_t>(int64_t{seconds} * 1000, 1000, INT_MAX));
}

// A GET thread's block: on to the receive path, then the newest GET thread
// is told to end and forgotten. Runs on the GET thread.
void OnThreadData(const TIpData* data, const std::function<void(const void*, int32_t)>& onBlock,
                  TNewestGetThread& newest) {
  if (data && !data->Data.empty() && onBlock) onBlock(data->Data.data(), data->Len());
  std::shared_ptr<TWorkerThread> thread;
  {
    std::lock_guard<std::mutex> g(newest.Mutex);
    thread = newest.Thread.lock();
    newest.Thread.reset();
  }
  // Telling a thread that has ended already to end does nothing.
  if (thread) thread->Terminate();
}

}  // namespace

THttpPollEndpoint::THttpPollEndpoint(TEndpointContext context)
    : TEndpoint(std::move(context)), newest_(std::make_shared<TNewestGetThread>()) {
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

TDelivery THttpPollEndpoint::Deliver(const TIpData&) { return TDelivery{false, false, true}; }

void THttpPollEndpoint::Close() { pollTimer_.reset(); }

void THttpPollEndpoint::OnPollTimer() {
  // A tick never ends the main loop: a thread that cannot be made or
  // started is reported and the next tick tries again.
  try {
    std::shared_ptr<TWorkerThread> previous;
    {
      std::lock_guard<std::mutex> g(newest_->Mutex);
      previous = newest_->Thread.lock();
    }
    if (previous) previous->Terminate();
    auto thread = TWorkerThread::Make<THttpGetListenerThread>(Context().Index, Context().Config);
    // The thread holds the receive path and the shared slot, never the endpoint.
    thread->OnDataReceived = [onBlock = Context().OnBlock, newest = newest_](const TIpData* data) {
      OnThreadData(data, onBlock, *newest);
    };
    {
      std::lock_guard<std::mutex> g(newest_->Mutex);
      newest_->Thread = thread;
    }
    if (!thread->Start()) AddLog(Context().StatusPrefix + "thread general error");
  } catch (const std::exception&) {
    AddLog(Context().StatusPrefix + "thread general error");
  }
}

}  // namespace tarvex
