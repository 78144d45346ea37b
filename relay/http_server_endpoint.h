// The HTTP server endpoint kind: a receiver in server role whose HTTP(S)
// daemon (net/http_daemon.h) hands each request body to the receive path.
//
// Open starts a daemon while the endpoint holds none; a failed TLS
// handshake replaces the daemon by a new one on the same settings, which
// binds once the old one has released the address. Open, Close and the
// replacement are serialised by one lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "relay/endpoint.h"

namespace tarvex {

class TTCPHttpDaemon;

class THttpServerEndpoint final : public TEndpoint {
 public:
  explicit THttpServerEndpoint(TEndpointContext context);
  // Tells the daemon to end; it finishes on its own within about a second.
  ~THttpServerEndpoint() override;

  // Starts a daemon when the endpoint holds none; always true. Main thread.
  bool Open() override;
  // A daemon listens. Main thread.
  bool IsOpen() const override;
  // Tells the daemon to end and forgets it; Open does nothing afterwards.
  // Main thread.
  void Close() override;

  // Makes and starts a new daemon (the previous one, if any, is only
  // forgotten here); always true. Under the endpoint's lock.
  bool StartThreads();
  // A log entry of the daemon, written as its text alone. Handler threads
  // and the daemon's thread.
  void OnHttpLog(PLogListEntry entry);
  // A request body of the daemon. Handler threads.
  void OnHttpData(const std::string& body);
  // A TLS handshake of daemon failed: it is replaced. Handler threads.
  void OnHttpRestart(TWorkerThread* daemon);

  // The current daemon, for tests. Any thread.
  std::shared_ptr<TTCPHttpDaemon> Daemon() const;

 private:
  // Guards FHttpDaemon and closed_; no other lock is taken under it and
  // nothing waits for a thread while it is held.
  mutable std::mutex mutex_;
  std::shared_ptr<TTCPHttpDaemon> FHttpDaemon;
  bool closed_ = false;
};

}  // namespace tarvex
