/*
 * Opens, accepts from and shuts down a non-blocking IPv4 listening socket whose descriptor number
 * and state live in atomics so other threads can read them. Open binds and listens, then publishes
 * the port, the descriptor, its number and the listening flag, in that order. Accept and RefuseOne
 * read the published number and do nothing once stopped_ is set. Shutdown sets stopped_ and then
 * shuts the published descriptor; if it came before the number was published, Open shuts the
 * socket itself.
 */
#include "net/http_listen_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/socket.h"

namespace tarvex {
namespace {

// Connections wait here while the daemon takes no more (net/http_intake.h).
constexpr int kBacklog = 511;

}  // namespace

int32_t THttpListenSocket::Open(uint32_t ip, int32_t port, std::string* tried) {
  // step records the step about to be tried, so that on failure tried names the step that failed.
  auto step = [tried, ip, port](const char* verb) {
    if (tried) *tried = TriedText(verb, TSockAddr{ip, port}.IpText(), std::to_string(port));
  };
  step("bind to");
  // A second Open, or a port outside 0..65535, returns EINVAL with tried already naming the bind
  // step.
  if (fd_.Valid() || port < 0 || port > 65535) return EINVAL;
  TFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return errno;
  // A receiver that reopens must not wait for old connections in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(ip);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return errno;
  step("listen on");
  if (::listen(fd.Get(), kBacklog) != 0) return errno;
  socklen_t len = sizeof sa;
  // With port 0 the kernel picks the port; getsockname reads back the one actually bound.
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return errno;
  port_.store(ntohs(sa.sin_port));
  fd_ = std::move(fd);
  fdNo_.store(fd_.Get());
  listening_.store(true);
  // A Shutdown that came while we bound has not seen the descriptor.
  if (stopped_.load()) ::shutdown(fd_.Get(), SHUT_RDWR);
  return 0;
}

TFd THttpListenSocket::Accept(int* error) const {
  const int fd = fdNo_.load();
  if (error) *error = 0;
  if (fd < 0 || stopped_.load()) return TFd();
  for (;;) {
    // Retries only on EINTR; EAGAIN and other errors come back through error with an invalid TFd.
    TFd c(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (c.Valid() || errno != EINTR) {
      if (!c.Valid() && error) *error = errno;
      return c;
    }
  }
}

bool THttpListenSocket::RefuseOne() const { return !stopped_.load() && RefuseWaitingConnection(fdNo_.load()); }

void THttpListenSocket::Shutdown() {
  stopped_.store(true);
  const int fd = fdNo_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace tarvex
