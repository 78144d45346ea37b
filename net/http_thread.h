// TTCPHttpThrd: serves exactly one HTTP request on one accepted connection,
// on a thread of its own: the request and its answer (net/http_request.h),
// over TLS on the session whose handshake the daemon has done; afterwards
// it ends its side of the connection, so that the client sees the end of
// the answer at once.
//
// The daemon creates it on its own thread once the request header has
// arrived, assigns the events, starts it, and frees it once it has finished
// (which closes the connection). The events are raised on the handler's
// thread. Only lvError lines leave it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/datadefs_http.h"
#include "common/worker_thread.h"
#include "net/http_types.h"
#include "net/socket.h"

namespace tarvex {

class THttpStream;

class TTCPHttpThrd : public TWorkerThread {
 public:
  // Takes over the accepted descriptor fd at once; stream: the established
  // TLS session on fd, none for plain HTTP. The request's bounds count from
  // startMs (MonotonicMs() based; 0: the start of Execute). Not yet
  // running. Daemon thread.
  static std::shared_ptr<TTCPHttpThrd> Create(TFd fd, const THttpServerConfig& config, const THttpLimits& limits,
                                              std::unique_ptr<THttpStream> stream = nullptr, int64_t startMs = 0);
  // Closes the connection. Runs once Execute has returned (or never ran).
  ~TTCPHttpThrd() override;

  // Assigned by the daemon before Start.
  TOnLogNotify OnLogNotify;
  TOnHttpDataRecvd OnHttpDataRecvd;

  // Ends the connection in both directions, so that a read, a send or a
  // handshake in progress returns at once with a socket error. Any thread.
  void Interrupt() { FSock.Interrupt(); }

 protected:
  void Execute() override;

 private:
  friend class TWorkerThread;
  TTCPHttpThrd(TFd fd, const THttpServerConfig& config, const THttpLimits& limits,
               std::unique_ptr<THttpStream> stream, int64_t startMs);
  void Serve();
  void EndConnection();
  void DoLogNotify(const std::string& msg, TLogLevel level);

  TBlockSocket FSock;
  const int fd_;  // FSock's descriptor, for the streams
  const THttpServerConfig FConfig;
  const THttpLimits limits_;
  int64_t startMs_;  // the connection's start, for the request's bounds (MonotonicMs)
  std::unique_ptr<THttpStream> stream_;  // uses FSock's descriptor: declared after it, gone before it
};

}  // namespace tarvex
