// The HTTP server endpoint kind: a receiver in server role whose HTTP(S)
// daemon (net/http_daemon.h) hands each request body to the receive path.
//
// Open starts a daemon while the endpoint holds none that runs, so the
// 5 s check opens again a receiver whose daemon could not bind or ended. A
// failed TLS handshake replaces the daemon by a new one that takes over
// the listening socket. Open, Close and the replacement are serialised by
// one lock. A listen address that is not dotted IPv4 text keeps the
// endpoint closed, told once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "relay/endpoint.h"

namespace tarvex {

class TTCPHttpDaemon;

class THttpServerEndpoint final : public TEndpoint {
 public:
  explicit THttpServerEndpoint(TEndpointContext context);
  // Tells the daemon to end; it finishes on its own.
  ~THttpServerEndpoint() override;

  // Starts a daemon when the endpoint holds none that runs; always true.
  // Main thread.
  bool Open() override;
  // A daemon listens. Main thread.
  bool IsOpen() const override;
  // Tells the daemon to end and forgets it; Open does nothing afterwards.
  // Main thread.
  void Close() override;

  // Makes and starts a new daemon; one that still runs hands its listening
  // socket over to it. Always true. Under the endpoint's lock.
  bool StartThreads();
  // A log entry of the daemon, written as its text alone. Handler threads
  // and the daemon's thread.
  void OnHttpLog(PLogListEntry entry);
  // A request body of the daemon; false when it was refused. Handler threads.
  bool OnHttpData(const std::string& body);
  // A TLS handshake of daemon failed: it is replaced. Handler threads.
  void OnHttpRestart(TWorkerThread* daemon);

  // The current daemon, for tests. Any thread.
  std::shared_ptr<TTCPHttpDaemon> Daemon() const;

 private:
  // Guards FHttpDaemon, closed_ and refused_; no other lock is taken under
  // it and nothing waits for a thread while it is held.
  mutable std::mutex mutex_;
  std::shared_ptr<TTCPHttpDaemon> FHttpDaemon;
  bool closed_ = false;
  bool refused_ = false;
};

}  // namespace tarvex
