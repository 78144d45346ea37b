// TTCPHttpDaemon: the embedded HTTP(S) server of one HTTP receiver.
//
// A thread that listens on the configured address and port, gives each
// accepted connection a TTCPHttpThrd of its own (one request each), frees
// the handlers that have finished at every pass of its accept loop, and
// passes their events on to its owner with itself as sender. Only lvError
// lines leave it, each as an entry the owner then owns.
//
// The owner creates it, assigns the events, optionally names the daemon it
// replaces, and starts it, all on its own thread; Terminate() (any thread)
// makes the loop end within about a second. When its thread ends, the
// daemon ends every handler's connection, waits for the handlers and closes
// the listening socket, whoever still holds a reference to the object. The
// events run on handler threads (several at once) and on the daemon's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/datadefs_http.h"
#include "common/datetime.h"
#include "common/thread_list.h"
#include "common/worker_thread.h"
#include "net/http_types.h"
#include "net/socket.h"

namespace tarvex {

class TTCPHttpThrd;
class TTlsServerContext;

struct THttpThreadListEntry {
  std::shared_ptr<TTCPHttpThrd> Thread;
  TDateTime Created = 0;
  int64_t Idx = 0;
};

class TTCPHttpDaemon : public TWorkerThread {
 public:
  // Not yet running; binds nothing. Owner thread.
  static std::shared_ptr<TTCPHttpDaemon> Create(const THttpServerConfig& config, const THttpLimits& limits = {});
  ~TTCPHttpDaemon() override;

  // Assigned by the owner before Start.
  TOnLogNotify OnLogNotify;
  TNotifyEvent OnSslError;
  TOnHttpDataRecvd OnHttpDataRecvd;

  // The daemon this one replaces on the same address: it binds only once
  // that one has ended and released the address. Owner thread, before Start.
  void TakeOverFrom(std::shared_ptr<TWorkerThread> previous) { previous_ = std::move(previous); }

  // Handlers started and not yet freed, finished ones included. Any thread.
  int32_t ActiveThreads();
  // Binding failed, or setting up a handler failed; never cleared. Any thread.
  bool ThreadError() const { return threadError_.load(); }
  // The port listened on; 0 before listening and after the end. Any thread.
  int32_t LocalPort() const;

 protected:
  void Execute() override;

 private:
  friend class TWorkerThread;
  TTCPHttpDaemon(const THttpServerConfig& config, const THttpLimits& limits);
  bool WaitForPrevious();
  bool BindAndListen();
  void AcceptOne();
  bool WaitForFreeHandler();
  void RemoveFinishedThreads();
  void FreeAllThreads();
  void FreeThreadEntry(THttpThreadListEntry& entry);
  void DoLogNotify(const std::string& msg, TLogLevel level);
  void ThrdLogNotify(TWorkerThread* sender, PLogListEntry log);
  void ThrdSslError(TWorkerThread* sender);
  void ThrdHttpDataRecvd(TWorkerThread* sender, const std::string& body);

  TBlockSocket FSock;
  std::shared_ptr<TTCPHttpThrd> FLastThread;
  const THttpServerConfig FConfig;
  // Lock order: this list's lock is taken alone; handlers are freed under it.
  TThreadList<THttpThreadListEntry> FThreadList;
  const THttpLimits limits_;
  std::shared_ptr<const TTlsServerContext> tls_;
  std::shared_ptr<TWorkerThread> previous_;
  std::atomic<bool> threadError_{false};
  std::atomic<bool> listening_{false};
};

}  // namespace tarvex
