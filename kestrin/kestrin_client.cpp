#include "kestrin_client.h"

#include <poll.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kestrin.h"

namespace kestrin {

namespace {
// Room for a few of the largest messages; the kernel may grant less.
constexpr int kSendBuffer = 4 * (KESTRIN_MAX_MSG + 1024);

void SetSendBuffer(int fd) {
  int size = kSendBuffer;
  // The forced variant lifts the system-wide cap but needs privilege.
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}
}  // namespace

int32_t TClient::Start(const char* id) {
  TAddress address;
  if (const int32_t r = AddressOfId(id, address)) return r;
  std::lock_guard<std::mutex> lock(mutex_);
  fd_.Reset();
  TFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return KESTRIN_E_SYS;
  SetSendBuffer(fd.Get());
  // The connect waits while the server's backlog is full, but only briefly:
  // callers start clients on threads that have other work (a daemon's main
  // thread), and a server that does not take its connections may stay so.
  const timeval wait{KESTRIN_CONNECT_WAIT_MS / 1000, (KESTRIN_CONNECT_WAIT_MS % 1000) * 1000};
  setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  int r;
  do {
    r = connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address.Addr), address.Len);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return KESTRIN_E_NOSERVER;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) return KESTRIN_E_FULL;
    return KESTRIN_E_SYS;
  }
  // Whoever listens under the name must be of this user, or the messages
  // would go to a stranger.
  if (!PeerIsSameUser(fd.Get())) return KESTRIN_E_PEER;
  fd_ = std::move(fd);
  return KESTRIN_OK;
}

int32_t TClient::Send(const char* data, size_t len) {
  if (len > KESTRIN_MAX_MSG) return KESTRIN_E_TOOBIG;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fd_.Valid()) return KESTRIN_E_STATE;
  unsigned char kind = kKindMsg;
  iovec iov[2] = {{&kind, 1}, {const_cast<char*>(data), len}};
  msghdr packet{};
  packet.msg_iov = iov;
  packet.msg_iovlen = 2;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(KESTRIN_SEND_WAIT_MS);
  for (;;) {
    if (sendmsg(fd_.Get(), &packet, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return KESTRIN_OK;
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN: {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return KESTRIN_E_FULL;
        pollfd p{fd_.Get(), POLLOUT, 0};
        poll(&p, 1, static_cast<int>(left.count()));
        continue;
      }
      case EPIPE:
      case ECONNRESET:
      case ENOTCONN:
      case ECONNREFUSED:
        return KESTRIN_E_NOSERVER;
      case EMSGSIZE:  // larger than the send buffer the kernel granted
        return KESTRIN_E_TOOBIG;
      case ENOBUFS:
      case ENOMEM:
        return KESTRIN_E_NOMEM;
      default:
        return KESTRIN_E_SYS;
    }
  }
}

bool TClient::ServerRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fd_.Valid()) return false;
  // The server never writes, so anything readable is its end being closed.
  char b;
  const ssize_t n = recv(fd_.Get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  return n > 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

}  // namespace kestrin
