// The HTTP server endpoint kind: a receiver in server role whose HTTP(S)
// daemon (net/http_daemon.h) hands each request body to the receive path.
//
// Open starts a daemon while the endpoint holds none that runs, so the
// 5 s check opens again a receiver whose daemon could not bind or ended. A
// failed TLS handshake replaces the daemon by a new one that takes over
// the listening socket and the connections waiting for their request (a
// handshake that timed out, or a client gone before its first byte,
// replaces nothing). Open, Close and the replacement are serialised by
// one lock. Each opening that starts a daemon first resolves the listen
// address (a name becomes one IPv4 address, never all interfaces; it is
// not waited for, and its answer opens the endpoint at once) and, for
// HTTPS, loads and checks the TLS files once, so that a renewed certificate
// is taken; then it binds and listens on the main thread before the daemon
// starts. Any of these failing keeps the endpoint closed until a later
// opening succeeds (relay/endpoint_refusal.h): a bind or listen that fails
// is told with the address and the system's reason, and with the line
// "HTTP-Thread binding error: <errno>", once per reason; "opened after
// all" comes only once the socket listens. The daemon and its replacements
// serve with the TLS context of that opening and never read the files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/datadefs_http.h"
#include "relay/endpoint.h"
#include "relay/endpoint_refusal.h"
#include "relay/address_names.h"

namespace tarvex {

class TTCPHttpDaemon;
class TTlsServerContext;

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
  // socket over to it, else the new one binds and listens first. 0, or the
  // errno of the bind or listen that failed (tried: what it tried, with
  // the address), and then no daemon is started. Under the endpoint's lock.
  int32_t StartThreads(std::string* tried = nullptr);
  // A log entry of the daemon, written as its text alone. Handler threads
  // and the daemon's thread.
  void OnHttpLog(PLogListEntry entry);
  // A request body of the daemon; false when it was refused. Handler threads.
  bool OnHttpData(const std::string& body);
  // A TLS handshake of daemon failed: it is replaced. The daemon's thread.
  void OnHttpRestart(TWorkerThread* daemon);

  // The current daemon, for tests. Any thread.
  std::shared_ptr<TTCPHttpDaemon> Daemon() const;

  // The local address of config that this kind listens on. Any thread.
  static TNamedAddresses NamedAddresses(TConfigData& config);

 private:
  // Whether a daemon should be started: none runs and the endpoint is not
  // closed. Main thread.
  bool NeedsDaemon() const;
  // The server settings with the listen address resolved and, for HTTPS,
  // the TLS context loaded and checked; "" or why the endpoint stays
  // closed. Main thread, unlocked.
  std::string Prepare(THttpServerConfig& server, std::shared_ptr<const TTlsServerContext>& tls);

  const std::shared_ptr<TNameLookups> names_;
  TEndpointRefusal refusal_;  // main thread
  // Guards FHttpDaemon, closed_ and server_; no other lock is taken under
  // it and nothing waits for a thread while it is held.
  mutable std::mutex mutex_;
  std::shared_ptr<TTCPHttpDaemon> FHttpDaemon;
  bool closed_ = false;
  THttpServerConfig server_;  // as the last opening prepared it
  std::shared_ptr<const TTlsServerContext> tls_;  // the last opening's, for HTTPS
};

}  // namespace tarvex
