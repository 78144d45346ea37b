// Raw sockets at the IPC library's names, for peers that do not go through
// the library: another user's program, a packet over the bound.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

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

}  // namespace tarvex::test
