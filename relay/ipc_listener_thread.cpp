#include "relay/ipc_listener_thread.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>

#include "common/datetime.h"
#include "common/ipc_binding.h"
#include "common/string_util.h"
#include "common/sync_queue.h"
#include "relay/pacing.h"

namespace tarvex {
namespace {
constexpr int kPassPauseMs = 10;
// How often a thread waiting for its poll looks at its terminate flag.
constexpr int kPollWaitStepMs = 100;

struct TPollDone {
  std::mutex Mutex;
  std::condition_variable Cv;
  bool Done = false;
};
}  // namespace

TIpcListenerThread::TIpcListenerThread(int32_t index, const TConfigData& config, TThreadList<PIpcMsg>& msgList,
                                       PIpcServerSlot server, TOnDataReceived onDataReceived)
    : TWorkerThread("IPC-Receiver_" + std::to_string(index)),
      FIndex(index),
      FConfig(config),
      FIpcMsgList(msgList),
      FIpcServer(std::move(server)),
      FServerTag(FIpcServer ? FIpcServer->Handle : nullptr),
      FOnDataReceived(std::move(onDataReceived)) {}

void TIpcListenerThread::Execute() {
  while (!Terminated()) {
    if (FConfig.Protocol == protIpc) PollOnMainThread();
    DrainMessages();
    PauseMs(kPassPauseMs);
  }
}

void TIpcListenerThread::PollOnMainThread() {
  // The posted call keeps the thread object and the wait state alive by
  // itself, so it may still run after this thread gave up waiting.
  auto done = std::make_shared<TPollDone>();
  auto self = std::static_pointer_cast<TIpcListenerThread>(shared_from_this());
  MainQueue().Post([self, done] {
    struct TSignal {
      TPollDone& D;
      ~TSignal() {
        {
          std::lock_guard<std::mutex> g(D.Mutex);
          D.Done = true;
        }
        D.Cv.notify_all();
      }
    } signal{*done};
    self->PollIpc();
  });
  std::unique_lock<std::mutex> lk(done->Mutex);
  while (!done->Done && !Terminated())
    done->Cv.wait_for(lk, std::chrono::milliseconds(kPollWaitStepMs));
}

void TIpcListenerThread::PollIpc() {
  // The callback that names the server, so each message stays with the
  // receiver whose server took it.
  if (!Ipc.IpcExecOnMsgExt || !FIpcServer->Handle) return;
  const int32_t r =
      Ipc.IpcExecOnMsgExt(FIpcServer->Handle, 10, 10, OnIpcMsgExt, nullptr, nullptr, nullptr, nullptr);
  if (r > 0) AddLog("IPC-Receiver_" + std::to_string(FIndex) + ": OnMsg failed");
}

void TIpcListenerThread::DrainMessages() {
  auto locked = FIpcMsgList.LockList();
  auto& items = locked.Items();
  for (auto it = items.begin(); it != items.end();) {
    if (*it && (*it)->Server != FServerTag) {
      ++it;
      continue;
    }
    const PIpcMsg m = std::move(*it);
    it = items.erase(it);
    if (!m || m->Msg.empty()) continue;
    const PIpData block = NewIpData(m->Msg.data(), m->Msg.size(), Now());
    if (FOnDataReceived) FOnDataReceived(block.get());
  }
}

namespace {
// Appends m, dropping the oldest messages of its server while more than
// the bound of them wait; returns how many it dropped. Under the list's lock.
size_t AddForServer(std::deque<PIpcMsg>& items, PIpcMsg m) {
  const void* server = m->Server;
  const auto ofServer = [server](const PIpcMsg& x) { return x && x->Server == server; };
  size_t waiting = static_cast<size_t>(std::count_if(items.begin(), items.end(), ofServer));
  size_t dropped = 0;
  for (auto it = items.begin(); waiting > kIpcMsgListBound && it != items.end();) {
    if (ofServer(*it)) {
      it = items.erase(it);
      --waiting;
      ++dropped;
    } else {
      ++it;
    }
  }
  items.push_back(std::move(m));
  return dropped;
}
}  // namespace

extern "C" void OnIpcMsgExt(void* server, const char* s) {
  if (!s) return;
  try {
    const std::string_view text(s);
    if (text.empty()) return;
    auto m = std::make_unique<TIpcMsg>();
    // A pair that is not hex rejects the whole message: half a message
    // relayed as if whole would be worse than none.
    HexToBytes(text, m->Msg);
    m->Time = Now();
    m->Server = server;
    auto locked = IpcMsgList.LockList();
    if (locked.IsOpen()) IpcMsgList.CountDropped(AddForServer(locked.Items(), std::move(m)));
  } catch (const EConvertError&) {
    try {
      AddLog("IPC-Receiver: message is not hex text, dropped");
    } catch (...) {
    }
  } catch (...) {
    // Out of memory: the message is lost, but nothing unwinds into the library.
  }
}

void DropIpcMsgs(TThreadList<PIpcMsg>& msgList, const void* server) {
  std::deque<PIpcMsg> gone;  // freed after the lock
  auto locked = msgList.LockList();
  auto& items = locked.Items();
  for (auto it = items.begin(); it != items.end();) {
    if (*it && (*it)->Server == server) {
      gone.push_back(std::move(*it));
      it = items.erase(it);
    } else {
      ++it;
    }
  }
  // Messages that were taken in and will never be handed on.
  msgList.CountDropped(gone.size());
}

}  // namespace tarvex
