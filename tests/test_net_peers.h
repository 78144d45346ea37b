// Helpers for the connection layer tests: a recorder of a connection's
// callbacks, and plain-socket peers on 127.0.0.1 that play the other side.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/worker_thread.h"
#include "net/nxNetwork.h"
#include "support/wait.h"

namespace tarvex::test {

constexpr uint32_t kLoopback = 0x7F000001;

// Everything a connection reported, in the order it arrived.
class TRecorder {
 public:
  struct TEvent {
    TConnectionEvent Ev;
    int32_t Id;
    uint32_t Ip;
    int32_t Port;
  };
  struct TData {
    std::string Bytes;
    int32_t Id;
    uint32_t Ip;
    int32_t Port;
  };

  // Hooks both callbacks of c; extra runs first inside OnData when set.
  void Watch(TConnection& c) {
    c.OnEvent = [this](TConnection*, TConnectionEvent ev, int32_t id, uint32_t ip, int32_t port) {
      std::lock_guard<std::mutex> g(m_);
      events_.push_back({ev, id, ip, port});
    };
    c.OnData = [this](TConnection* sender, const uint8_t* p, int32_t n, int32_t id, uint32_t ip, int32_t port) {
      const std::string bytes(reinterpret_cast<const char*>(p), n);
      THook hook;
      {
        std::lock_guard<std::mutex> g(m_);
        hook = onData_;
      }
      if (hook) hook(sender, bytes, id);
      std::lock_guard<std::mutex> g(m_);
      data_.push_back({bytes, id, ip, port});
    };
  }
  // Runs inside OnData before the block is recorded; may block or throw.
  using THook = std::function<void(TConnection*, const std::string&, int32_t)>;
  void SetOnData(THook hook) {
    std::lock_guard<std::mutex> g(m_);
    onData_ = std::move(hook);
  }

  std::vector<TEvent> Events() const {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }
  std::vector<TData> Data() const {
    std::lock_guard<std::mutex> g(m_);
    return data_;
  }
  // The events concerning one ID, in order.
  std::vector<TConnectionEvent> EventsOf(int32_t id) const {
    std::vector<TConnectionEvent> out;
    for (const auto& e : Events())
      if (e.Id == id) out.push_back(e.Ev);
    return out;
  }
  int Count(TConnectionEvent ev) const {
    int n = 0;
    for (const auto& e : Events()) n += e.Ev == ev;
    return n;
  }
  bool WaitCount(TConnectionEvent ev, int n, int ms = 10000) const {
    return WaitUntil([&] { return Count(ev) >= n; }, ms);
  }
  bool WaitData(size_t n, int ms = 10000) const {
    return WaitUntil([&] { return Data().size() >= n; }, ms);
  }
  // All data of one ID, joined (a TCP stream may split or merge blocks).
  std::string Stream(int32_t id) const {
    std::string s;
    for (const auto& d : Data())
      if (d.Id == id) s += d.Bytes;
    return s;
  }

 private:
  mutable std::mutex m_;
  std::vector<TEvent> events_;
  std::vector<TData> data_;
  THook onData_;
};

// A plain socket on 127.0.0.1 for the other side of a test.
class TPeer {
 public:
  static TPeer Udp() {
    TPeer p(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a = Addr(0);
    ::bind(p.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return p;
  }
  static TPeer UdpAt(int port) {
    TPeer p(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a = Addr(port);
    p.ok_ = ::bind(p.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return p;
  }
  static TPeer TcpTo(int port) {
    TPeer p(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = Addr(port);
    p.ok_ = ::connect(p.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return p;
  }
  // A listening TCP socket on an ephemeral port.
  static TPeer TcpListener() {
    TPeer p(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = Addr(0);
    p.ok_ = ::bind(p.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(p.fd_, 16) == 0;
    return p;
  }
  TPeer(TPeer&& o) noexcept : fd_(o.fd_), ok_(o.ok_) { o.fd_ = -1; }
  TPeer& operator=(TPeer&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(ok_, o.ok_);
    return *this;
  }
  ~TPeer() { Close(); }

  bool Ok() const { return ok_ && fd_ >= 0; }
  int Fd() const { return fd_; }
  int Port() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  bool Send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  bool SendTo(int port, const std::string& s) {
    sockaddr_in a = Addr(port);
    return ::sendto(fd_, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(s.size());
  }
  TPeer Accept(int ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return TPeer(-1);
    TPeer c(::accept(fd_, nullptr, nullptr));
    c.ok_ = c.fd_ >= 0;
    return c;
  }
  // One receive within ms: the bytes, "" on time-out, "<eof>" when the
  // stream ended or was reset.
  std::string Recv(int ms = 10000, int* fromPort = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return "";
    char buf[70000];
    sockaddr_in a{};
    socklen_t l = sizeof a;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &l);
    if (n < 0 || (n == 0 && IsStream())) return IsStream() ? "<eof>" : "";
    if (fromPort) *fromPort = ntohs(a.sin_port);
    return std::string(buf, static_cast<size_t>(n));
  }
  // Reads a stream until it holds n bytes (or ms passed).
  std::string RecvBytes(size_t n, int ms = 10000) {
    std::string s;
    WaitUntil(
        [&] {
          const std::string part = Recv(50);
          if (part != "<eof>") s += part;
          return s.size() >= n || part == "<eof>";
        },
        ms);
    return s;
  }

 private:
  explicit TPeer(int fd) : fd_(fd), ok_(fd >= 0) {}
  static sockaddr_in Addr(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(kLoopback);
    return a;
  }
  bool IsStream() const {
    int type = 0;
    socklen_t l = sizeof type;
    ::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &l);
    return type == SOCK_STREAM;
  }
  int fd_;
  bool ok_;
};

// A port that is free at this moment (a UDP or TCP socket just closed on it).
inline int FreePort(bool tcp) {
  const int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether datagrams to group leave through the loopback interface.
inline bool MulticastRoutedViaLoopback(const std::string& group) {
  sockaddr_in g{};
  g.sin_family = AF_INET;
  g.sin_port = htons(9);
  ::inet_pton(AF_INET, group.c_str(), &g.sin_addr);
  sockaddr_in local{};
  socklen_t l = sizeof local;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const bool routed = ::connect(fd, reinterpret_cast<sockaddr*>(&g), sizeof g) == 0 &&
                      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) == 0;
  ::close(fd);
  return routed && (ntohl(local.sin_addr.s_addr) >> 24) == 127;
}

// Every connection thread of the test has ended.
inline bool ThreadsGone(int ms = 10000) {
  return WaitUntil([] { return TWorkerThread::RunningCount() == 0; }, ms);
}

// Lets the last connection threads end before the process does.
class TThreadsEndEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_TRUE(TWorkerThread::WaitForAll(10000)); }
};
inline ::testing::Environment* const kThreadsEnd = ::testing::AddGlobalTestEnvironment(new TThreadsEndEnvironment);

}  // namespace tarvex::test
