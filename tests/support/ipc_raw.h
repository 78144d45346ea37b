// The IPC library's socket names and addresses, for peers that do not go
// through the library: another user's program, a packet over the bound, a
// server that has stopped taking connections.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace tarvex::test {

// The abstract socket name of an IPC ID of user uid.
inline std::string IpcName(const std::string& id, uid_t uid = geteuid()) {
  return "kestrin/" + std::to_string(uid) + "/" + id;
}

struct TIpcAddress {
  sockaddr_un Addr{};
  socklen_t Len = 0;
};

inline TIpcAddress IpcAddress(const std::string& name) {
  TIpcAddress a;
  a.Addr.sun_family = AF_UNIX;
  memcpy(a.Addr.sun_path + 1, name.data(), name.size());
  a.Len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// A listener under an ID of this user that accepts nobody, its backlog
// filled: whoever connects next waits, as at a peer too busy to take its
// connections.
class TFullBacklog {
 public:
  explicit TFullBacklog(const std::string& id) {
    const TIpcAddress a = IpcAddress(IpcName(id));
    listener_ = TFd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&a.Addr), a.Len) != 0 ||
        listen(listener_.Get(), 0) != 0)
      return;
    for (int i = 0; i < 100 && !full_; ++i) {
      TFd c(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (connect(c.Get(), reinterpret_cast<const sockaddr*>(&a.Addr), a.Len) == 0)
        waiting_.push_back(std::move(c));
      else
        full_ = errno == EAGAIN;
    }
  }
  // Whether a further connection found no room.
  bool Full() const { return full_; }

 private:
  TFd listener_;
  std::vector<TFd> waiting_;
  bool full_ = false;
};

}  // namespace tarvex::test
