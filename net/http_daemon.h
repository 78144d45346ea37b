// TTCPHttpDaemon: the embedded HTTP(S) server of one HTTP receiver.
//
// A thread that listens on the configured address and port, gives each
// accepted connection a TTCPHttpThrd of its own (one request each), frees
// the handlers that have finished at every pass of its accept loop, and
// passes their events on to its owner with itself as sender. Only lvError
// lines leave it, each as an entry the owner then owns.
//
// The owner creates it, assigns the events, optionally names the daemon it
// replaces, and starts it, all on its own thread. Terminate() (any thread)
// stops it: the listening socket is shut down and the daemon's wake
// descriptor signalled, so the accept wait ends at once; the daemon then
// ends every handler's connection, waits for the handlers and ends,
// whoever still holds a reference to the object. A daemon that is replaced
// instead hands its listening socket over: the socket goes on listening
// for the replacement, the old daemon stops accepting at once and ends as
// soon as its handlers have finished their requests (or at once with them
// when the socket is shut down meanwhile). Nothing keeps a replaced daemon
// after its thread has ended, however many replacements follow. The events
// run on handler threads (several at once) and on the daemon's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/datadefs_http.h"
#include "common/datetime.h"
#include "common/thread_list.h"
#include "common/worker_thread.h"
#include "net/http_types.h"
#include "net/http_listen_socket.h"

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

  // The daemon this one replaces on the same address: its listening socket,
  // which listens already, passes to this one, and it stops accepting and
  // ends once its handlers have finished. Owner thread, before Start.
  void TakeOverFrom(const std::shared_ptr<TTCPHttpDaemon>& previous);

  // Binds and listens now, so that the owner learns at once whether the
  // daemon can serve: 0, or the errno of the step that failed (tried names
  // it with its address, "bind to 127.0.0.1:8080"); the daemon then must
  // not be started. Owner thread, before Start; a daemon started without
  // it binds on its own thread.
  int32_t Listen(std::string* tried = nullptr);

  // Handlers started and not yet freed, finished ones included. Any thread.
  int32_t ActiveThreads();
  // Binding failed, or setting up a handler failed; never cleared. Any thread.
  bool ThreadError() const { return threadError_.load(); }
  // The port listened on; 0 before listening and after the end. Any thread.
  int32_t LocalPort() const;

 protected:
  void Execute() override;
  // Ends the accept wait at once; shuts the listening socket down unless it
  // is being handed over.
  void WakeUp() noexcept override;

 private:
  friend class TWorkerThread;
  TTCPHttpDaemon(const THttpServerConfig& config, const THttpLimits& limits);
  bool BindAndListen();
  void AcceptOne();
  void AcceptFailed(int error);
  void Pause(int ms);
  bool WaitForFreeHandler();
  void RemoveFinishedThreads();
  void FreeAllThreads();
  void WaitForAllThreads();
  void FreeThreadEntry(THttpThreadListEntry& entry);
  void DoLogNotify(const std::string& msg, TLogLevel level);
  void ThrdLogNotify(TWorkerThread* sender, PLogListEntry log);
  void ThrdSslError(TWorkerThread* sender);
  bool ThrdHttpDataRecvd(TWorkerThread* sender, const std::string& body);

  // Shared with the daemon replaced and the replacement; never changes.
  std::shared_ptr<THttpListenSocket> FSock;
  std::shared_ptr<TTCPHttpThrd> FLastThread;
  const THttpServerConfig FConfig;
  // Lock order: this list's lock is taken alone; handlers are freed under it.
  TThreadList<THttpThreadListEntry> FThreadList;
  const THttpLimits limits_;
  std::shared_ptr<const TTlsServerContext> tls_;
  TFd wake_;  // eventfd: signalled by WakeUp, never drained
  std::atomic<bool> threadError_{false};
  std::atomic<bool> takenOver_{false};
  std::atomic<bool> handedOver_{false};
  bool outOfDescriptors_ = false;  // said once until an accept succeeds; daemon thread
};

}  // namespace tarvex
