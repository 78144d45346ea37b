// The HTTP server's events and the bounds that keep one client from
// exhausting the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/datadefs_log.h"

namespace tarvex {

class TWorkerThread;

// An error line of the HTTP server; the receiver of the event owns it.
using TOnLogNotify = std::function<void(TWorkerThread* sender, PLogListEntry log)>;
// A POST body to hand on; valid during the call only. False when the relay
// has no room for it now: the client is answered 503 and may send it again.
using TOnHttpDataRecvd = std::function<bool(TWorkerThread* sender, const std::string& body)>;
// A TLS handshake failed.
using TNotifyEvent = std::function<void(TWorkerThread* sender)>;

// Raises onLog, when assigned, with a new entry for an lvError line; lines
// of the other levels never leave the HTTP server. The caller's thread.
void NotifyHttpLog(const TOnLogNotify& onLog, TWorkerThread* sender, const std::string& msg, TLogLevel level);

struct THttpLimits {
  // The largest request body; a longer announced one is refused with 413
  // before any memory is set aside for it.
  int64_t MaxBody = 4 * 1024 * 1024;
  // The longest request line (414 beyond it) and header line (431).
  size_t MaxLine = 8 * 1024;
  // The most header lines of one request (431 beyond it).
  size_t MaxHeaderLines = 100;
  // The most handler threads that serve connections at once. A connection
  // gets one only once its request header has arrived whole (over TLS:
  // its handshake is done and its first record has arrived); until then,
  // and while every handler is busy, it waits in the daemon.
  int32_t MaxHandlers = 128;
  // The most connections that wait in the daemon, for their header or for
  // a handler: beyond it the oldest still waiting for its header is closed;
  // with none of those, further ones wait in the listen backlog.
  size_t MaxWaiting = 4096;
  // How long every read (and every send) waits for the peer.
  int ReadTimeoutMs = 120000;
  // The header bound: the TLS handshake, the request line and the header
  // lines must have arrived within this time of the accept, however the
  // client spaces its bytes (TLS records included), so that a client that
  // trickles a byte now and then cannot keep a handler either.
  int HeaderDeadlineMs = 120000;
  // The body's minimum rate in bytes per second: the body must have
  // arrived by the header bound plus Content-Length / MinBodyRate after
  // the accept. A steady sender at this rate or faster is never cut off.
  int64_t MinBodyRate = 1024;
  // The largest piece of a file read and sent at a time: what one answer
  // holds in memory, whatever the file's size.
  size_t FilePieceSize = 64 * 1024;

  // When a body of contentLength bytes must have arrived whole, for a
  // connection accepted at startMs (MonotonicMs() based).
  int64_t BodyDeadlineMs(int64_t startMs, int64_t contentLength) const;
};

}  // namespace tarvex
