#include "kestrin_socket.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "kestrin.h"

namespace kestrin {

int32_t AddressOfId(const char* id, TAddress& out) {
  if (!id) return KESTRIN_E_ARG;
  const size_t idLen = strnlen(id, KESTRIN_MAX_ID + 1);
  if (idLen > KESTRIN_MAX_ID) return KESTRIN_E_ID;
  // Keyed by the uid too, so that users do not take each other's IDs.
  const std::string name = "kestrin/" + std::to_string(geteuid()) + "/" + std::string(id, idLen);
  out = TAddress{};
  out.Addr.sun_family = AF_UNIX;
  // sun_path[0] stays 0: the abstract namespace, no file in the file system.
  static_assert(sizeof(out.Addr.sun_path) >= 1 + 8 + 10 + 1 + KESTRIN_MAX_ID);
  memcpy(out.Addr.sun_path + 1, name.data(), name.size());
  out.Len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return KESTRIN_OK;
}

bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == geteuid();
}

}  // namespace kestrin
