// One configured receiver: owns its endpoint, opens and reopens it, starts
// its write-back thread, turns the endpoint's events into status lines and
// hands every received block to the receive path.
//
// Threads: the main thread creates, opens, closes and frees a receiver and
// calls IsActive and SendKeepAlive. The endpoint's callbacks and the worker
// threads never touch this object: they share a TReceiveState (counters,
// input processor, receive path) and the endpoint objects themselves, so a
// receiver may be freed while they still run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/datadefs_common.h"
#include "common/sync_queue.h"

namespace tarvex {

class TClient;
class TServer;
class TReceiveState;
class TWorkerThread;

class TProxyListener {
 public:
  // Creates the endpoint object of the configured kind; opens nothing.
  // The three lists must outlive every thread. Main thread.
  static std::shared_ptr<TProxyListener> Create(int32_t index, const TConfigData& config,
                                                std::vector<PSenderEntry>& senderList,
                                                TThreadList<PIpData>& returnList,
                                                TThreadList<PIpcMsg>& ipcMsgList);
  // Closes when Close has not run yet. Main thread.
  ~TProxyListener();
  TProxyListener(const TProxyListener&) = delete;
  TProxyListener& operator=(const TProxyListener&) = delete;

  // Opens or reopens the endpoint and starts a write-back thread for it.
  // True when an opening was tried (nobody reads it). Main thread.
  bool Open();
  // Stops the receive path, tells the threads to end, releases the endpoint
  // and the input processor; no block is handled after it returns. Main thread.
  void Close();
  // With bIpServer whether the server is open, else whether the client is. Main thread.
  bool IsActive();
  // Sends "a" on an open client connection whose peer is known. Main thread.
  void SendKeepAlive();

  // Replaces the worker thread of the endpoint; always true. Main thread.
  bool StartThreads();
  // Frees the IPC server handle. Main thread.
  void CloseIpc();

  // Hands one block to the receive path. Any thread.
  void DataReceived(const void* data, int32_t len);

  // Statistics: read and written under GlobalLock.
  int64_t MsgCnt() const;
  int64_t MsgData() const;
  TDateTime LastRecv() const;
  void SetLastRecv(TDateTime value);
  void SetMsgCnt(int64_t value);
  void SetMsgData(int64_t value);

  // Serial status event text as a line "Receiver: ..."; main thread.
  void OnSerialStatus(int32_t reason, const std::string& value);
  // A log entry of the HTTP server, written as its text alone. Handler threads.
  void OnHttpLog(PLogListEntry entry);
  // A request body of the HTTP server. Handler threads.
  void OnHttpData(const std::string& body);
  // A block of the IPC thread or an HTTP GET thread; the caller keeps it.
  void OnThreadData(const TIpData* data);

 private:
  TProxyListener(int32_t index, const TConfigData& config, std::vector<PSenderEntry>& senderList,
                 TThreadList<PIpData>& returnList, TThreadList<PIpcMsg>& ipcMsgList);
  void CreateEndpoint();
  bool OpenServer();
  bool OpenClient();
  bool ThreadRunning() const;
  void OnPollTimer();

  const TConfigData FConfig;
  std::vector<PSenderEntry>& FSenderList;
  TThreadList<PIpData>& FReturnList;
  TThreadList<PIpcMsg>& FIpcMsgList;
  const int32_t FIndex;
  std::shared_ptr<TReceiveState> FState;
  std::shared_ptr<TServer> FServer;
  std::shared_ptr<TClient> FClient;
  PSerialPort FSerial;
  std::shared_ptr<TWorkerThread> FListenerThread;
  std::shared_ptr<TWorkerThread> FIpcThread;
  std::shared_ptr<TWorkerThread> FHttpDaemon;
  std::shared_ptr<TWorkerThread> FHttpGetThread;
  std::string FStream;  // serial input assembly
  void* FIpcServer = nullptr;
  bool FIpcConnected = false;
  std::unique_ptr<TTimer> FPollTimer;
  bool FClosed = false;
};

}  // namespace tarvex
