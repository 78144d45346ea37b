// The transport's small pieces: the abstract socket name of an ID, the
// credential check of a peer, the owned descriptor.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>

#include "common/unique_fd.h"

namespace kestrin {

// First byte of every packet: the kind of message that follows (its bytes,
// of any value).
constexpr unsigned char kKindMsg = 1;

// The relay's owned descriptor, header-only: nothing of the relay is linked in.
using TFd = tarvex::TFd;

struct TAddress {
  sockaddr_un Addr{};
  socklen_t Len = 0;
};

// The abstract name "kestrin/<euid>/<id>" of an ID. Returns KESTRIN_OK,
// KESTRIN_E_ARG (id NULL) or KESTRIN_E_ID (too long).
int32_t AddressOfId(const char* id, TAddress& out);

// Whether the process at the other end of a connected Unix socket runs
// under this process's effective uid, as the kernel reports it.
bool PeerIsSameUser(int fd);

}  // namespace kestrin
