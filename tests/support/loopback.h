// Plain sockets on 127.0.0.1 that play the peers of the code under test:
// an owned descriptor and the few calls the tests make on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/unique_fd.h"

namespace tarvex::test {

// 127.0.0.1 in host order, as the connection layer reports peer addresses.
constexpr uint32_t kLoopback = 0x7F000001;

// The address of port on 127.0.0.1.
inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(kLoopback);
  return a;
}

// Every descriptor these helpers make is close-on-exec, so that a daemon
// started by the test does not inherit it.
using tarvex::TFd;


// The local port of a bound socket.
inline int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A UDP socket on 127.0.0.1 (port 0: any free port).
inline TFd UdpSocket(int port = 0) {
  TFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = Loopback(port);
  if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return TFd();
  return fd;
}

// A listening TCP socket on 127.0.0.1 (port 0: any free port).
inline TFd TcpListener(int port = 0) {
  TFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = Loopback(port);
  if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd.Get(), 16) != 0)
    return TFd();
  return fd;
}

// A port that was free a moment ago (for configurations); type is
// SOCK_DGRAM or SOCK_STREAM.
inline int FreePort(int type = SOCK_DGRAM) {
  TFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const sockaddr_in a = Loopback(0);
  bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return LocalPort(fd.Get());
}

// Whether fd has something to read (or a connection to accept) within timeoutMs.
inline bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1;
}

// One datagram to port on 127.0.0.1; whether all of it went out.
inline bool SendTo(int fd, int port, const std::string& data) {
  const sockaddr_in a = Loopback(port);
  return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(data.size());
}

// One datagram (or what a stream has ready), "" after timeoutMs; *fromPort
// receives the sender's port.
inline std::string Receive(int fd, int timeoutMs = 10000, int* fromPort = nullptr) {
  if (!WaitReadable(fd, timeoutMs)) return "";
  char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return "";
  if (fromPort) *fromPort = ntohs(from.sin_port);
  return std::string(buf, static_cast<size_t>(n));
}

// Reads a stream until it holds `bytes` bytes or timeoutMs passed.
inline std::string ReceiveStream(int fd, size_t bytes, int timeoutMs = 10000) {
  std::string out;
  while (out.size() < bytes) {
    const std::string part = Receive(fd, timeoutMs);
    if (part.empty()) break;
    out += part;
  }
  return out;
}

// The next connection on a listening socket; an empty TFd after timeoutMs.
inline TFd Accept(int listener, int timeoutMs = 10000) {
  if (!WaitReadable(listener, timeoutMs)) return TFd();
  return TFd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// A TCP connection to port on 127.0.0.1; an empty TFd when refused.
inline TFd TcpConnect(int port) {
  TFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = Loopback(port);
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return TFd();
  return fd;
}

// A TCP listener on 127.0.0.1 whose backlog is full, as a host that is
// down behind a firewall: a connect to it gets no answer at all (its SYNs
// are dropped) until Open() makes room.
class TBlackHole {
 public:
  TBlackHole() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in a = Loopback(0);
    if (bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(listener_.Get(), 0) != 0)
      return;
    // With a backlog of 0 one connection fits; it fills the queue.
    filler_ = TcpConnect(LocalPort(listener_.Get()));
  }
  bool Ok() const { return filler_.Valid(); }
  int Port() const { return LocalPort(listener_.Get()); }
  int Fd() const { return listener_.Get(); }
  // Takes the filler out of the queue: the next SYN that comes (a connect
  // under way sends it again after 1 s, 3 s) is answered, and its
  // connection waits to be accepted.
  void Open() {
    TFd taken = Accept(listener_.Get(), 1000);
    filler_.Reset();
  }

 private:
  TFd listener_;
  TFd filler_;
};

// Writes all of data to a stream, stopping early only when it fails.
inline void SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace tarvex::test
