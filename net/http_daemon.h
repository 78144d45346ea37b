// TTCPHttpDaemon: the embedded HTTP(S) server of one HTTP receiver.
//
// A thread that listens on the configured address and port and watches
// the accepted connections (net/http_intake.h) until each one's request
// header has arrived (over TLS: its handshake, done here, and its first
// record); only then does a connection get a TTCPHttpThrd of its own (one
// request each, at most THttpLimits::MaxHandlers at once), so that idle
// clients cost descriptors, not threads. It frees the handlers that have
// finished at every pass of its loop, and passes their events on to its
// owner with itself as sender. Only lvError lines leave it, each as an
// entry the owner then owns.
//
// The owner creates it, assigns the events, optionally names the daemon it
// replaces, and starts it, all on its own thread. Terminate() (any thread)
// stops it: the listening socket is shut down and the daemon's wake
// descriptor signalled, so the wait ends at once; the daemon then closes
// the connections still waiting, ends every handler's connection, waits
// for the handlers and ends, whoever still holds a reference to the
// object. A daemon that is replaced instead hands its listening socket and
// its waiting connections over: the replacement serves them once the old
// daemon has left its loop, which it does at once, and the old one ends as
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
#include "net/http_intake.h"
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
  // Not yet running; binds nothing. An HTTPS daemon serves with tls, the
  // context its owner loaded and checked; it never reads the files itself,
  // and without a context it serves nothing. Owner thread.
  static std::shared_ptr<TTCPHttpDaemon> Create(const THttpServerConfig& config, const THttpLimits& limits = {},
                                                std::shared_ptr<const TTlsServerContext> tls = nullptr);
  ~TTCPHttpDaemon() override;

  // Assigned by the owner before Start.
  TOnLogNotify OnLogNotify;
  TNotifyEvent OnSslError;
  TOnHttpDataRecvd OnHttpDataRecvd;

  // The daemon this one replaces on the same address: its listening socket,
  // which listens already, and its waiting connections pass to this one,
  // and it stops accepting and ends once its handlers have finished. Owner
  // thread, before Start.
  void TakeOverFrom(const std::shared_ptr<TTCPHttpDaemon>& previous);

  // Binds and listens now, so that the owner learns at once whether the
  // daemon can serve: 0, or the errno of the step that failed (tried names
  // it with its address, "bind to 127.0.0.1:8080"); the daemon then must
  // not be started. Owner thread, before Start; a daemon started without
  // it binds on its own thread.
  int32_t Listen(std::string* tried = nullptr);

  // Handlers started and not yet freed, finished ones included. Any thread.
  int32_t ActiveThreads();
  // Connections accepted that wait for their request header or for a
  // handler. Any thread.
  size_t WaitingConnections() const { return intake_->Waiting(); }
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
  TTCPHttpDaemon(const THttpServerConfig& config, const THttpLimits& limits,
                 std::shared_ptr<const TTlsServerContext> tls);
  bool BindAndListen();
  void Serve();
  void StartHandlers();
  void StartHandler(THttpIntake::TReady ready);
  void IntakeReport(const std::string& line, bool tlsFailure);
  void RemoveFinishedThreads();
  void FreeAllThreads();
  void WaitForAllThreads();
  void FreeThreadEntry(THttpThreadListEntry& entry);
  void DoLogNotify(const std::string& msg, TLogLevel level);
  void ThrdLogNotify(TWorkerThread* sender, PLogListEntry log);
  bool ThrdHttpDataRecvd(TWorkerThread* sender, const std::string& body);

  // Shared with the daemon replaced and the replacement; never changes
  // once the daemon runs.
  std::shared_ptr<THttpListenSocket> FSock;
  std::shared_ptr<THttpIntake> intake_;  // serves FSock
  std::shared_ptr<THttpIntake::TTurn> turn_;  // this daemon's turn to serve it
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
};

}  // namespace tarvex
