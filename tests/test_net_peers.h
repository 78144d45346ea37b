// Helpers for the connection layer tests: a recorder of a connection's
// callbacks, and plain-socket peers on 127.0.0.1 that play the other side.
// The plain-socket calls themselves are in support/loopback.h.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/worker_thread.h"
#include "net/nxNetwork.h"
#include "support/loopback.h"
#include "support/wait.h"

namespace tarvex::test {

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
  static TPeer Udp() { return TPeer(UdpSocket()); }
  static TPeer UdpAt(int port) { return TPeer(UdpSocket(port)); }
  static TPeer TcpTo(int port) { return TPeer(TcpConnect(port)); }
  // A listening TCP socket on an ephemeral port.
  static TPeer TcpListener() { return TPeer(test::TcpListener()); }

  bool Ok() const { return fd_.Get() >= 0; }
  int Fd() const { return fd_.Get(); }
  int Port() const { return LocalPort(fd_.Get()); }
  void Close() { fd_.Reset(); }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  bool Send(const std::string& s) {
    return ::send(fd_.Get(), s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
  bool SendTo(int port, const std::string& s) { return test::SendTo(fd_.Get(), port, s); }
  TPeer Accept(int ms = 10000) { return TPeer(test::Accept(fd_.Get(), ms)); }
  // One receive within ms: the bytes, "" on time-out, "<eof>" when the
  // stream ended or was reset.
  std::string Recv(int ms = 10000, int* fromPort = nullptr) {
    if (!WaitReadable(fd_.Get(), ms)) return "";
    char buf[70000];
    sockaddr_in a{};
    socklen_t l = sizeof a;
    const ssize_t n = ::recvfrom(fd_.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &l);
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
  explicit TPeer(TFd fd) : fd_(std::move(fd)) {}
  bool IsStream() const {
    int type = 0;
    socklen_t l = sizeof type;
    ::getsockopt(fd_.Get(), SOL_SOCKET, SO_TYPE, &type, &l);
    return type == SOCK_STREAM;
  }
  TFd fd_;
};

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
