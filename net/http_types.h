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
  // before any of it is read.
  int64_t MaxBody = 4 * 1024 * 1024;
  // The longest request line (414 beyond it) and header line (431).
  size_t MaxLine = 8 * 1024;
  // The most header lines of one request (431 beyond it).
  size_t MaxHeaderLines = 100;
  // The most handler threads of one receiver (its server and the servers
  // that replace it): a handler is given a request only once it has
  // arrived whole, and never waits on a client.
  int32_t MaxHandlers = 128;
  // How long a handler thread without a request is kept for the next one.
  int HandlerIdleMs = 30000;
  // The most connections one server holds, whatever each is doing: beyond
  // it the oldest still reading its header is closed, with none of those
  // the one that waited longest for room; with none of either, further
  // ones wait in the listen backlog.
  size_t MaxWaiting = 4096;
  // The request bytes one server holds at once: heads read, bodies
  // admitted by their declared length, complete requests. A body that
  // does not fit waits unread; a head waits while none is left.
  int64_t MaxRequestBytes = 64 * 1024 * 1024;
  // How long a connection may go without a byte read from it, or an
  // answer without the client taking a byte.
  int ReadTimeoutMs = 120000;
  // The header bound: the TLS handshake, the request line and the header
  // lines must have arrived within this time of the accept, however the
  // client spaces its bytes (TLS records included). A body gets the same
  // time again from its admission (BodyDeadlineMs).
  int HeaderDeadlineMs = 120000;
  // The body's minimum rate in bytes per second: every MinBodyRate bytes
  // received give the body one second more. A steady sender at this rate
  // or faster is never cut off.
  int64_t MinBodyRate = 1024;
  // While bodies or heads wait for room, the admitted body that brought
  // the fewest bytes within this window is cut when that is below
  // MinBodyRate (it must have been admitted for the whole window).
  int SlowWindowMs = 10000;
  // The largest piece of a file read and sent at a time over TLS (or where
  // the file cannot be sent by sendfile): what one answer holds in memory,
  // whatever the file's size.
  size_t FilePieceSize = 64 * 1024;

  // When a body admitted at admittedMs (MonotonicMs() based) that has
  // brought `received` bytes is cut if it has not arrived whole.
  int64_t BodyDeadlineMs(int64_t admittedMs, int64_t received) const;
};

}  // namespace tarvex
