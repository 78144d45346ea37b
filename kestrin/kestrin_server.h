// A server: its listening socket, the connections of its clients, the reader
// thread that takes their messages as they come, and the messages waiting
// for the next poll.
//
// Threads: every public method may be called from any thread. The reader
// thread touches only the sockets and, under mutex_, the waiting messages.
// The destructor ends and joins the reader; it must not run on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrin_socket.h"

namespace kestrin {

class TServer {
 public:
  TServer() = default;
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // Binds the ID's name and starts the reader thread.
  int32_t Start(const char* id);
  // Hands each message waiting at the call, oldest first, to deliver as
  // hex text. Polls of one server run one at a time.
  int32_t Poll(const std::function<void(const char*)>& deliver);
  // Whether the calling thread is inside a Poll of this server.
  bool PollingOnThisThread() const;

 private:
  void ReadLoop();
  void AcceptWaiting();
  // Reads what one connection has; false when it is to be closed.
  bool ReadFrom(int fd);
  bool Full() const;  // under mutex_
  void Wake();

  std::mutex startMutex_;
  TFd listen_;
  TFd wake_;  // eventfd: tells the reader to look again (stop, or room)
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> broken_{false};  // the reader ended on an error
  std::vector<TFd> clients_;         // reader thread only
  std::vector<char> buffer_;         // reader thread only

  mutable std::mutex mutex_;
  std::deque<std::string> waiting_;
  size_t waitingBytes_ = 0;
  bool readerBlocked_ = false;  // the reader stopped reading on a full store

  std::mutex pollMutex_;
  std::atomic<std::thread::id> pollingThread_{};
};

}  // namespace kestrin
