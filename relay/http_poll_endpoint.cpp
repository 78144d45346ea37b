#include "relay/http_poll_endpoint.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

#include "common/sync_queue.h"
#include "relay/http_get_thread.h"

namespace tarvex {

// The newest GET thread and whether its answer is being delivered, kept by
// the endpoint: replaced by the ticks, stopped by Close, let go by the GET
// thread that delivered. Its lock is taken alone, never with another; no
// thread holds it while it delivers.
struct TGetWorker {
  std::mutex Mutex;
  std::shared_ptr<TWorkerThread> Thread;
  // Thread's answer waits for or is on the receive path.
  bool Delivering = false;
  const std::shared_ptr<TUnrelayed> NotRelayed =
      std::make_shared<TUnrelayed>("GET answers not relayed, the previous one still in progress");

  // A tick: while an answer is being delivered, counts the tick and gives
  // false; otherwise takes the thread out of the slot into previous,
  // putting next in. The caller tells previous to terminate, outside the lock.
  bool Replace(std::shared_ptr<TWorkerThread> next, std::shared_ptr<TWorkerThread>& previous) {
    std::lock_guard<std::mutex> g(Mutex);
    if (Delivering) {
      NotRelayed->Count();
      return false;
    }
    previous = std::exchange(Thread, std::move(next));
    return true;
  }
  // Close: takes the thread out, whatever it does.
  std::shared_ptr<TWorkerThread> Stop() {
    std::lock_guard<std::mutex> g(Mutex);
    return std::exchange(Thread, nullptr);
  }
  // A GET thread (`caller`, compared, never used) with its whole answer:
  // true when it is still the newest and may deliver. A tick replaced it
  // just now otherwise, and its answer is counted as one cut short.
  bool BeginDelivery(const TWorkerThread* caller) {
    std::lock_guard<std::mutex> g(Mutex);
    if (Thread.get() != caller) {
      CountCutShort();
      return false;
    }
    Delivering = true;
    return true;
  }
  // The delivering thread is done: it lets go of the slot, outside the lock.
  void EndDelivery() {
    std::shared_ptr<TWorkerThread> gone;
    std::lock_guard<std::mutex> g(Mutex);
    Delivering = false;
    gone = std::move(Thread);
  }
  // A GET thread told to terminate after its answer had begun to arrive.
  void NoteCutShort() {
    std::lock_guard<std::mutex> g(Mutex);
    CountCutShort();
  }

 private:
  // Only when a tick cut it short: a newer thread holds the slot. Close
  // empties the slot, and what the shutdown ends is no loss to report.
  void CountCutShort() {
    if (Thread) NotRelayed->Count();
  }
};

namespace {

// The poll period: a period under one second would start a request thread
// every millisecond, so the shortest is the key's own unit.
int PollIntervalMs(int32_t seconds) {
  return static_cast<int>(std::clamp<int64_t>(int64_t{seconds} * 1000, 1000, INT_MAX));
}

using TBlockSink = std::function<void(const void*, int32_t)>;
using TOwnedBlockSink = std::function<void(std::string&&)>;

// A GET thread's block: on to the receive path, but only while the thread
// is still the newest, then the slot lets go of it. Until it is done no
// tick starts another GET, so the answer, its traffic line and its copies
// are the receiver's only ones. The body is the thread's own and goes no
// further, so the receive path keeps its bytes instead of a copy. Runs on
// the GET thread, `self`.
void OnThreadData(TIpData* data, const TBlockSink& onBlock, const TOwnedBlockSink& onOwnedBlock,
                  const std::weak_ptr<TGetWorker>& worker, const TWorkerThread* self) {
  const auto slot = worker.lock();
  if (!slot || !slot->BeginDelivery(self)) return;
  struct TDone {
    TGetWorker& Worker;
    ~TDone() { Worker.EndDelivery(); }
  } done{*slot};
  if (!data || data->Data.empty()) return;
  if (onOwnedBlock)
    onOwnedBlock(std::move(data->Data));
  else if (onBlock)
    onBlock(data->Data.data(), data->Len());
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
  if (const auto thread = worker_->Stop()) thread->Terminate();
}

std::shared_ptr<TUnrelayed> THttpPollEndpoint::Unrelayed() const { return worker_->NotRelayed; }

void THttpPollEndpoint::OnPollTimer() {
  // A tick never ends the main loop: a thread that cannot be made or
  // started is reported and the next tick tries again.
  try {
    auto thread = TWorkerThread::Make<THttpGetListenerThread>(Context().Index, Context().Config);
    // The thread holds the receive path and its slot weakly, never the
    // endpoint, and itself only as an address to compare.
    const std::weak_ptr<TGetWorker> worker = worker_;
    thread->OnDataReceived = [onBlock = Context().OnBlock, onOwnedBlock = Context().OnOwnedBlock, worker,
                              self = static_cast<const TWorkerThread*>(thread.get())](TIpData* data) {
      OnThreadData(data, onBlock, onOwnedBlock, worker, self);
    };
    thread->OnCutShort = [worker] {
      if (const auto slot = worker.lock()) slot->NoteCutShort();
    };
    thread->OversizeTold = oversizeTold_;
    std::shared_ptr<TWorkerThread> previous;
    if (!worker_->Replace(thread, previous)) return;
    if (previous) previous->Terminate();
    if (!thread->Start()) AddLog(Context().StatusPrefix + "thread general error");
  } catch (const std::exception&) {
    AddLog(Context().StatusPrefix + "thread general error");
  }
}

}  // namespace tarvex
