// The listening socket of an HTTP receiver, shared by the daemon that
// serves it and the daemon that replaces it, so that a replacement takes
// over the socket instead of binding again: no connection waiting in the
// listen queue is lost in between. Also counts the handlers that all those
// daemons still hold, so that replacing a daemon adds no handlers.
//
// Threads: Open on the thread that binds (the owner's before the daemon
// starts, or the daemon's own); Accept on the daemon thread that serves it
// (an accept never blocks); Shutdown from any thread. The
// descriptor is closed when the last holder lets go of the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/unique_fd.h"

namespace tarvex {

class THttpListenSocket {
 public:
  THttpListenSocket() = default;
  THttpListenSocket(const THttpListenSocket&) = delete;
  THttpListenSocket& operator=(const THttpListenSocket&) = delete;

  // Binds ip (first octet most significant) and port and listens; 0 or the
  // errno of the step that failed, which tried then names with its address
  // ("bind to 127.0.0.1:8080", "listen on …"). Once only. One thread.
  int32_t Open(uint32_t ip, int32_t port, std::string* tried = nullptr);
  // Open succeeded and Shutdown was not called. Any thread.
  bool Listening() const { return listening_.load() && !stopped_.load(); }
  // The port listened on; 0 when not listening. Any thread.
  int32_t Port() const { return Listening() ? port_.load() : 0; }
  // The listening descriptor, for an epoll set; -1 before Open. It stays
  // open while the object lives. Any thread.
  int Fd() const { return fdNo_.load(); }
  // One waiting connection, or none when there is none (any more); error
  // receives the errno of a failed accept (EAGAIN when none waits).
  // The connection comes non-blocking.
  TFd Accept(int* error = nullptr) const;
  // After Accept failed for lack of descriptors: refuses the first waiting
  // connection (RefuseWaitingConnection in net/socket.h).
  bool RefuseOne() const;
  // Stops listening for good: waiting connections are refused and every
  // WaitReadable returns at once. Any thread, also before Open.
  void Shutdown();
  // Shutdown was called. Any thread.
  bool Stopped() const { return stopped_.load(); }

  // Handlers started from this socket and not yet freed, over every daemon
  // that served it.
  std::atomic<int32_t> Handlers{0};

 private:
  TFd fd_;                    // written by Open before listening_ is set
  std::atomic<int> fdNo_{-1};  // fd_'s number, for Shutdown on other threads
  std::atomic<int32_t> port_{0};
  std::atomic<bool> listening_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace tarvex
