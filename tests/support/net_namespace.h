// A network namespace of the test's own, so that a test may route multicast
// through its loopback interface without touching the host's network. Only
// the thread that makes it moves into it; processes it starts afterwards
// (the daemon) and sockets it opens are inside too.
#pragma once

#include <string>

#include "common/unique_fd.h"

namespace tarvex::test {

class TNetNamespace {
 public:
  // Moves the calling thread into a new network namespace whose loopback
  // interface is up and takes multicast; with multicastRoute, the groups
  // 224.0.0.0/4 are routed through it. Needs CAP_SYS_ADMIN (root): Error()
  // tells why not when it cannot be made.
  explicit TNetNamespace(bool multicastRoute);
  // Back to the namespace the thread was in.
  ~TNetNamespace();
  TNetNamespace(const TNetNamespace&) = delete;
  TNetNamespace& operator=(const TNetNamespace&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  TFd previous_;
  bool entered_ = false;
  std::string error_;
};

// One datagram to group:port, sent out of the loopback interface; whether
// all of it went out.
bool SendToGroup(const std::string& group, int port, const std::string& data);

}  // namespace tarvex::test
