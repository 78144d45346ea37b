// A client: one connection to the server of an ID.
//
// Threads: every public method may be called from any thread; calls on one
// client run one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "kestrin_socket.h"

namespace kestrin {

class TClient {
 public:
  // Connects to the ID's server and checks that it is of this user; drops
  // an earlier connection first.
  int32_t Start(const char* id);
  // Sends len bytes as one message.
  int32_t Send(const char* data, size_t len);
  bool ServerRunning();

 private:
  std::mutex mutex_;
  TFd fd_;
};

}  // namespace kestrin
