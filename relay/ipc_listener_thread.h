// The IPC side of a receiver: the server handle it shares with its IPC
// thread, the thread that has the main thread poll that server and hands
// its messages on, and the library's string callback that stores them,
// each marked with the server that took it.
//
// Lock order: IpcMsgList's lock, then (in the receive path) GlobalLock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/datadefs_common.h"
#include "common/worker_thread.h"

namespace tarvex {

// The receiver's IPC server handle, nullptr once freed. Read and written
// on the main thread only, so a poll never meets a freed handle.
struct TIpcServerSlot {
  void* Handle = nullptr;
};
using PIpcServerSlot = std::shared_ptr<TIpcServerSlot>;

class TIpcListenerThread : public TWorkerThread {
 public:
  // Created suspended; Start() runs it. msgList must outlive the thread.
  // Takes the messages of the server in the slot now. Main thread.
  TIpcListenerThread(int32_t index, const TConfigData& config, TThreadList<PIpcMsg>& msgList,
                     PIpcServerSlot server, TOnDataReceived onDataReceived);

  // One poll of the server, handing its messages to OnIpcMsgExt; logs
  // "IPC-Receiver_n: OnMsg failed" when the library reports a failure.
  // Main thread (the thread posts it there).
  void PollIpc();
  // Hands every waiting message of its server on, oldest first, under
  // IpcMsgList's lock; the other servers' messages stay. The thread itself
  // (and tests).
  void DrainMessages();

 protected:
  void Execute() override;

 private:
  // Posts PollIpc to the main thread and waits until it ran or the thread
  // is told to end.
  void PollOnMainThread();

  const int32_t FIndex;
  const TConfigData FConfig;
  TThreadList<PIpcMsg>& FIpcMsgList;
  const PIpcServerSlot FIpcServer;
  // The handle its messages are marked with; only compared, never called.
  const void* const FServerTag;
  const TOnDataReceived FOnDataReceived;
};

// The string callback handed to IpcExecOnMsgExt: decodes the hex text and
// appends it to IpcMsgList marked with server, the oldest of that server
// dropped while more than 100 of it wait. A text that is not hex is dropped
// with the line "IPC-Receiver: message is not hex text, dropped"; no error
// ever passes back into the library. Runs inside the poll, on the main
// thread.
extern "C" void OnIpcMsgExt(void* server, const char* s);

// Drops the messages of server that still wait in msgList, once its
// receiver hands none on any more. No lock held.
void DropIpcMsgs(TThreadList<PIpcMsg>& msgList, const void* server);

}  // namespace tarvex
