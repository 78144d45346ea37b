// TTCPHttpDaemon: the embedded HTTP(S) server of one HTTP receiver.
//
// Thread model
// - The server's own thread (this one) moves every byte: it listens on the
//   configured address and port, accepts, drives each connection without
//   ever blocking (TLS handshake, request head and body into a buffer of
//   the connection's own, the answer, sendfile for files) and holds every
//   bound (net/http_intake.h). A connection costs a descriptor and the
//   bytes that have arrived, never a thread.
// - A handler thread of the receiver's pool (net/http_handler_pool.h) is
//   given a request only once it has arrived whole; it runs the exchange
//   (net/http_request.h) on those bytes, hands a POST body to the relay
//   through OnHttpDataRecvd and makes the answer, which goes back to the
//   server's thread. It never touches a socket or a TLS session, so it
//   never waits on a client.
// - Events: OnLogNotify on the server's thread and on handler threads
//   (several at once), OnHttpDataRecvd on handler threads, OnSslError on
//   the server's thread. Only lvError lines leave, each as an entry the
//   owner then owns.
//
// The owner creates it, assigns the events, optionally names the daemon it
// replaces, and starts it, all on its own thread. Terminate() (any thread)
// stops it: the daemon's wake descriptor is signalled, so its wait ends at
// once; it then takes the connections waiting in the listen backlog, stops
// listening, answers 503 to every complete request no handler has begun,
// closes every connection still reading, writes the answers for at most
// about a second, closes the rest, ends the handlers and ends, whoever
// still holds a reference to the object. A daemon that is replaced instead
// hands its listening socket, its connections (in whatever step) and the
// handler pool over and leaves its loop at once; the replacement serves
// them once it has. Nothing keeps a replaced daemon after its thread and
// the requests its handlers run have ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/datadefs_http.h"
#include "common/worker_thread.h"
#include "net/http_intake.h"
#include "net/http_listen_socket.h"
#include "net/http_types.h"

namespace tarvex {

class TTlsServerContext;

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
  // which listens already, its connections and its handlers pass to this
  // one, and it stops at once. Owner thread, before Start.
  void TakeOverFrom(const std::shared_ptr<TTCPHttpDaemon>& previous);

  // Binds and listens now, so that the owner learns at once whether the
  // daemon can serve: 0, or the errno of the step that failed (tried names
  // it with its address, "bind to 127.0.0.1:8080"); the daemon then must
  // not be started. Owner thread, before Start; a daemon started without
  // it binds on its own thread.
  int32_t Listen(std::string* tried = nullptr);

  // Handler threads busy with a request, over this daemon and those it
  // replaced or that replace it (they share the receiver's handlers); a
  // connection being read or answered counts none. Any thread.
  int32_t ActiveThreads() const { return intake_->BusyHandlers(); }
  // Connections the server holds, whatever each is doing. Any thread.
  size_t WaitingConnections() const { return intake_->Waiting(); }
  // Binding failed, or the server could not be set up; never cleared. Any thread.
  bool ThreadError() const { return threadError_.load(); }
  // The port listened on; 0 before listening and after the end. Any thread.
  int32_t LocalPort() const;

 protected:
  void Execute() override;
  // Ends the wait of the loop at once.
  void WakeUp() noexcept override;

 private:
  friend class TWorkerThread;
  TTCPHttpDaemon(const THttpServerConfig& config, const THttpLimits& limits,
                 std::shared_ptr<const TTlsServerContext> tls);
  bool BindAndListen();
  void Serve();
  void ServeLoop(const THttpIntake::TReport& report);
  // One request on a handler thread: its answer into job.
  void Handle(THttpJob& job);
  void IntakeReport(const std::string& line, bool tlsFailure);
  void DoLogNotify(const std::string& msg, TLogLevel level);

  // Shared with the daemon replaced and the replacement; never changes
  // once the daemon runs.
  std::shared_ptr<THttpListenSocket> FSock;
  std::shared_ptr<THttpIntake> intake_;  // serves FSock
  std::shared_ptr<THttpIntake::TTurn> turn_;  // this daemon's turn to serve it
  const THttpServerConfig FConfig;
  const THttpLimits limits_;
  std::shared_ptr<const TTlsServerContext> tls_;
  TFd wake_;  // eventfd: signalled by WakeUp, never drained
  std::atomic<bool> threadError_{false};
  std::atomic<bool> takenOver_{false};
  std::atomic<bool> handedOver_{false};
};

}  // namespace tarvex
