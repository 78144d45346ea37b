/*
 * Builds the per-test network namespace and the multicast sender declared in the header. The
 * constructor keeps a descriptor of the thread's current namespace, unshares into a fresh one,
 * then brings its loopback up through SetUpLoopback; the destructor uses the kept descriptor to
 * return. Each failure becomes a message in error_ through Failed, which appends strerror of the
 * current errno.
 */
#include "support/net_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tarvex::test {
namespace {

std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The routing ioctl takes plain sockaddr fields, so the address is built as sockaddr_in and copied
// into one byte for byte.
sockaddr Ipv4(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  sockaddr s{};
  std::memcpy(&s, &a, sizeof a);
  return s;
}

// Loopback up and multicast-capable; with route, 224.0.0.0/4 through it.
std::string SetUpLoopback(bool route) {
  const TFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Failed("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first and ORed into, so the flags lo already has are kept.
  if (ioctl(fd.Get(), SIOCGIFFLAGS, &ifr) != 0) return Failed("read the flags of lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
  if (ioctl(fd.Get(), SIOCSIFFLAGS, &ifr) != 0) return Failed("set lo up");
  if (!route) return "";
  rtentry rt{};
  rt.rt_dst = Ipv4("224.0.0.0");
  rt.rt_genmask = Ipv4("240.0.0.0");
  rt.rt_flags = RTF_UP;
  char dev[] = "lo";
  rt.rt_dev = dev;
  if (ioctl(fd.Get(), SIOCADDRT, &rt) != 0) return Failed("route 224.0.0.0/4 through lo");
  return "";
}

}  // namespace

TNetNamespace::TNetNamespace(bool multicastRoute)
    : previous_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  if (!previous_.Valid()) {
    error_ = Failed("open /proc/thread-self/ns/net");
    return;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    error_ = Failed("unshare(CLONE_NEWNET)");
    return;
  }
  // Set only once unshare worked, so the destructor moves back only then; a loopback failure still
  // leaves the thread inside.
  entered_ = true;
  error_ = SetUpLoopback(multicastRoute);
}

TNetNamespace::~TNetNamespace() {
  if (entered_) setns(previous_.Get(), CLONE_NEWNET);
}

bool SendToGroup(const std::string& group, int port, const std::string& data) {
  const TFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  in_addr lo{};
  inet_pton(AF_INET, "127.0.0.1", &lo);
  setsockopt(fd.Get(), IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, group.c_str(), &to.sin_addr) != 1) return false;
  return sendto(fd.Get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(data.size());
}

}  // namespace tarvex::test
