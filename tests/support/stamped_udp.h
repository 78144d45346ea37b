// A UDP peer that notes when the kernel took each datagram in (its receive
// time stamp, SO_TIMESTAMPNS), and the spacing checks on those stamps that
// the pacing tests make: lower bounds only, with an allowance for the
// stamps' own jitter.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/loopback.h"

namespace tarvex::test {

// One datagram and the kernel's receive time of it (CLOCK_REALTIME, ns).
struct TStamped {
  std::string Data;
  int64_t Ns = 0;
};

// A UDP socket on 127.0.0.1 whose datagrams carry their receive stamps.
inline TFd StampedUdpSocket() {
  TFd fd = UdpSocket();
  const int on = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  const int buffer = 4 << 20;
  setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  return fd;
}

// The next datagram with its stamp; Data empty when none came within
// timeoutMs. from, when given, receives the sender's address.
inline TStamped ReceiveStamped(int fd, int timeoutMs, sockaddr_in* from = nullptr) {
  TStamped out;
  if (!WaitReadable(fd, timeoutMs)) return out;
  char buf[65536];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  iovec iov{buf, sizeof buf};
  sockaddr_in peer{};
  msghdr msg{};
  msg.msg_name = &peer;
  msg.msg_namelen = sizeof peer;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, 0);
  if (n <= 0) return out;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      out.Ns = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    }
  }
  out.Data.assign(buf, static_cast<size_t>(n));
  if (from) *from = peer;
  return out;
}

// What the kernel stamps may be off by, each way.
constexpr double kStampJitterMs = 0.1;

inline double GapMs(const TStamped& a, const TStamped& b) { return static_cast<double>(b.Ns - a.Ns) / 1e6; }

// The shortest gap between two datagrams in a row.
inline double ShortestGapMs(const std::vector<TStamped>& got) {
  double least = 1e9;
  for (size_t i = 1; i < got.size(); ++i) least = std::min(least, GapMs(got[i - 1], got[i]));
  return least;
}

// Passes hold at most perPass blocks, so any perPass + 1 datagrams in a row
// span a pass's end: their longest gap is at least the gap between passes.
// Returns the least of those longest gaps over every such window.
inline double ShortestPassGapMs(const std::vector<TStamped>& got, size_t perPass = 10) {
  double least = 1e9;
  for (size_t i = 0; i + perPass < got.size(); ++i) {
    double longest = 0;
    for (size_t k = i + 1; k <= i + perPass; ++k) longest = std::max(longest, GapMs(got[k - 1], got[k]));
    least = std::min(least, longest);
  }
  return least;
}

}  // namespace tarvex::test
