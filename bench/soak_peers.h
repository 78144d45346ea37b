// The soak run's side of the wire: the senders' peers (which it kills and
// restarts), a reading client of the TCP server sender, the paced load on
// the receivers, and the fault cycle. Each runs on its own thread that it
// owns; Stop() joins it. All sockets are on 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace tarvex::soak {

using TClock = std::chrono::steady_clock;
using tarvex::test::Loopback;

struct TPorts {
  int ctrl = 0;
  int udpIn = 0;    // UDP server receiver
  int tcpIn = 0;    // TCP server receiver
  int udpPeer = 0;  // peer of the UDP client sender
  int tcpPeer = 0;  // peer of the TCP client sender
  int tcpOut = 0;   // TCP server sender
  int hungPost = 0; // server of the HTTP POST sender, which never answers
  int ipcOut = 0;   // UDP peer of the daemon behind the IPC sender
};

// A thread that runs body(stop) until Stop().
class TLoop {
 public:
  virtual ~TLoop() { Stop(); }
  void Start() {
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 protected:
  virtual void Run() = 0;
  std::atomic<bool> stop_{false};

 private:
  std::thread thread_;
};

inline TFd TcpConnectTo(int port, int rcvBuf = 0) {
  TFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (rcvBuf > 0) setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
  const sockaddr_in a = Loopback(port);
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return TFd();
  return fd;
}

// Closes a TCP connection with a reset instead of an orderly end.
inline void Reset(TFd& fd) {
  const linger l{1, 0};
  setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd = TFd();
}

// Peer of the UDP client sender: counts datagrams and answers every tenth
// (answers take the road back to the receivers' peers). Kill() closes its
// port until Restart().
class TUdpPeer : public TLoop {
 public:
  explicit TUdpPeer(int port) : port_(port) {}
  ~TUdpPeer() override { Stop(); }
  void Kill() { up_ = false; }
  void Restart() { up_ = true; }
  int64_t Blocks() const { return blocks_; }

 private:
  void Run() override {
    TFd fd;
    char buf[65536];
    while (!stop_) {
      if (!up_) {
        fd = TFd();
        usleep(20000);
        continue;
      }
      if (!fd.Valid()) {
        fd = tarvex::test::UdpSocket(port_);
        if (!fd.Valid()) {
          usleep(50000);
          continue;
        }
      }
      if (!tarvex::test::WaitReadable(fd.Get(), 100)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd.Get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      if (++blocks_ % 10 == 0)
        sendto(fd.Get(), "ACK", 3, 0, reinterpret_cast<const sockaddr*>(&from), len);
    }
  }

  const int port_;
  std::atomic<bool> up_{true};
  std::atomic<int64_t> blocks_{0};
};

// Peer of the TCP client sender: accepts, reads and counts bytes. Kill()
// closes the listener and every connection until Restart().
class TTcpPeer : public TLoop {
 public:
  explicit TTcpPeer(int port) : port_(port) {}
  ~TTcpPeer() override { Stop(); }
  void Kill() { up_ = false; }
  void Restart() { up_ = true; }
  int64_t Bytes() const { return bytes_; }
  bool WaitForConnection(int timeoutMs) {
    for (int i = 0; i < timeoutMs / 50 && connections_ == 0; ++i) usleep(50000);
    return connections_ > 0;
  }

 private:
  void Run() override {
    TFd listener;
    std::vector<TFd> conns;
    char buf[65536];
    while (!stop_) {
      if (!up_) {
        listener = TFd();
        conns.clear();
        connections_ = 0;
        usleep(20000);
        continue;
      }
      if (!listener.Valid()) {
        listener = tarvex::test::TcpListener(port_);
        if (!listener.Valid()) {
          usleep(50000);
          continue;
        }
      }
      std::vector<pollfd> p{{listener.Get(), POLLIN, 0}};
      for (const auto& c : conns) p.push_back({c.Get(), POLLIN, 0});
      if (poll(p.data(), p.size(), 100) <= 0) continue;
      if (p[0].revents & POLLIN) conns.emplace_back(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      for (size_t i = p.size() - 1; i >= 1; --i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) bytes_ += n;
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) conns.erase(conns.begin() + static_cast<long>(i - 1));
      }
      connections_ = static_cast<int>(conns.size());
    }
  }

  const int port_;
  std::atomic<bool> up_{true};
  std::atomic<int64_t> bytes_{0};
  std::atomic<int> connections_{0};
};

// A well-behaved client of the TCP server sender: reads everything, and
// connects again whenever its connection ends.
class TOutReader : public TLoop {
 public:
  explicit TOutReader(int port) : port_(port) {}
  ~TOutReader() override { Stop(); }
  int64_t Bytes() const { return bytes_; }

 private:
  void Run() override {
    TFd fd;
    char buf[65536];
    while (!stop_) {
      if (!fd.Valid()) {
        fd = TcpConnectTo(port_);
        if (!fd.Valid()) usleep(200000);
        continue;
      }
      if (!tarvex::test::WaitReadable(fd.Get(), 100)) continue;
      const ssize_t n = recv(fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) bytes_ += n;
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) fd = TFd();
    }
  }

  const int port_;
  std::atomic<int64_t> bytes_{0};
};

// The paced load: `rate` blocks a second of 64 to 512 bytes, three of five
// as UDP datagrams to the UDP receiver, two of five on one TCP connection
// to the TCP receiver (never blocking: a block the connection cannot take
// at once is not offered, and the connection's answers are read and
// dropped).
class TLoad : public TLoop {
 public:
  TLoad(const TPorts& ports, int rate) : ports_(ports), rate_(rate) {}
  ~TLoad() override { Stop(); }
  int64_t Offered() const { return udp_ + tcp_; }
  int64_t OfferedUdp() const { return udp_; }
  int64_t OfferedTcp() const { return tcp_; }
  int64_t OfferedTcpBytes() const { return tcpBytes_; }

 private:
  void Run() override {
    std::mt19937 rng(12345);
    TFd udp = tarvex::test::UdpSocket();
    TFd tcp;
    const sockaddr_in udpTo = Loopback(ports_.udpIn);
    const auto period = std::chrono::nanoseconds(1000000000LL / rate_);
    auto next = TClock::now();
    char sink[65536];
    for (uint64_t seq = 0; !stop_; ++seq) {
      std::this_thread::sleep_until(next);
      next += period;
      std::string block = "soak " + std::to_string(seq) + " ";
      block.resize(64 + rng() % 449, static_cast<char>('a' + seq % 26));
      if (seq % 5 < 3) {
        if (sendto(udp.Get(), block.data(), block.size(), 0, reinterpret_cast<const sockaddr*>(&udpTo),
                   sizeof udpTo) == static_cast<ssize_t>(block.size()))
          ++udp_;
        continue;
      }
      if (!tcp.Valid()) tcp = TcpConnectTo(ports_.tcpIn);
      if (!tcp.Valid()) continue;
      while (recv(tcp.Get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
      const ssize_t n = send(tcp.Get(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) tcpBytes_ += n;
      if (n == static_cast<ssize_t>(block.size())) ++tcp_;
      else if (n < 0 && errno != EAGAIN) tcp = TFd();
    }
  }

  const TPorts ports_;
  const int rate_;
  std::atomic<int64_t> udp_{0}, tcp_{0}, tcpBytes_{0};
};

// Windows in which a sender could not deliver, and the blocks offered to
// the relay meanwhile.
struct TOutage {
  int windows = 0;
  int64_t offered = 0;
};

// One fault cycle of `cycle` seconds (at least 40), from its start:
//   0 s  oversized and malformed input: a 65507-byte datagram and a 1 MiB
//        TCP burst to the receivers, random, oversized and wrong control
//        datagrams, TCP connections that reset at once or send "#End#";
//   5 s  both peers killed; 12 s restarted (their senders' outage counts
//        until 18 s: one reconnect period later);
//  20 s  a client that never reads connects to the TCP server sender and
//        one to the TCP receiver; 30 s both close (outage of every sender
//        until 36 s).
// A server of the HTTP POST sender that accepts every connection, reads
// what comes and never answers; a connection stays until its client gives
// up.
class THungPostPeer : public TLoop {
 public:
  explicit THungPostPeer(int port) : port_(port) {}
  ~THungPostPeer() override { Stop(); }
  int64_t Connections() const { return connections_; }

 private:
  void Run() override {
    TFd listener = tarvex::test::TcpListener(port_);
    std::vector<TFd> open;
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> fds{{listener.Get(), POLLIN, 0}};
      for (const TFd& c : open) fds.push_back({c.Get(), POLLIN, 0});
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      std::vector<TFd> kept;
      for (size_t i = 1; i < fds.size(); ++i) {
        const bool gone = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
                          recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) == 0;
        if (!gone) kept.push_back(std::move(open[i - 1]));
      }
      open = std::move(kept);
      if (fds[0].revents & POLLIN) {
        TFd c(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c.Valid()) {
          open.push_back(std::move(c));
          ++connections_;
        }
      }
    }
  }

  const int port_;
  std::atomic<int64_t> connections_{0};
};

class TFaults : public TLoop {
 public:
  TFaults(const TPorts& ports, int cycle, TUdpPeer& udpPeer, TTcpPeer& tcpPeer, const TLoad& load)
      : ports_(ports), cycle_(std::max(cycle, 40)), udpPeer_(udpPeer), tcpPeer_(tcpPeer), load_(load) {}
  ~TFaults() override { Stop(); }
  TOutage OutageFor(size_t sender) {
    std::lock_guard<std::mutex> g(m_);
    return sender < 3 ? outages_[sender] : TOutage{};
  }

 private:
  void Run() override {
    std::mt19937 rng(777);
    const auto begin = TClock::now();
    for (int c = 0; !stop_; ++c) {
      const auto at = [&](int s) { return begin + std::chrono::seconds(c * cycle_ + s); };
      if (!WaitUntil(at(0))) break;
      BadInput(rng);
      if (!WaitUntil(at(5))) break;
      const int64_t killed = load_.Offered();
      udpPeer_.Kill();
      tcpPeer_.Kill();
      if (!WaitUntil(at(12))) break;
      udpPeer_.Restart();
      tcpPeer_.Restart();
      if (!WaitUntil(at(18))) break;
      AddOutage(0, killed);
      AddOutage(1, killed);
      if (!WaitUntil(at(20))) break;
      const int64_t stalled = load_.Offered();
      TFd outNonReader = TcpConnectTo(ports_.tcpOut, 4096);
      TFd inNonReader = TcpConnectTo(ports_.tcpIn, 4096);
      if (!WaitUntil(at(30))) break;
      outNonReader = TFd();
      inNonReader = TFd();
      if (!WaitUntil(at(36))) break;
      for (size_t s = 0; s < 3; ++s) AddOutage(s, stalled);
    }
    udpPeer_.Restart();
    tcpPeer_.Restart();
  }

  bool WaitUntil(TClock::time_point t) {
    while (!stop_ && TClock::now() < t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !stop_;
  }

  void AddOutage(size_t sender, int64_t offeredAtStart) {
    std::lock_guard<std::mutex> g(m_);
    ++outages_[sender].windows;
    outages_[sender].offered += load_.Offered() - offeredAtStart;
  }

  void BadInput(std::mt19937& rng) {
    TFd udp = tarvex::test::UdpSocket();
    tarvex::test::SendTo(udp.Get(), ports_.udpIn, std::string(65507, 'O'));
    for (int i = 0; i < 20; ++i) {
      std::string junk(1 + rng() % 1500, '\0');
      for (char& ch : junk) ch = static_cast<char>(rng());
      tarvex::test::SendTo(udp.Get(), ports_.ctrl, junk);
    }
    tarvex::test::SendTo(udp.Get(), ports_.ctrl, std::string(2000, 'S'));
    tarvex::test::SendTo(udp.Get(), ports_.ctrl, "STATUS\n");
    tarvex::test::SendTo(udp.Get(), ports_.ctrl, std::string("\0STATUS", 7));
    tarvex::test::SendTo(udp.Get(), ports_.ctrl, "status-in");

    if (TFd burst = TcpConnectTo(ports_.tcpIn); burst.Valid()) {
      const std::string mib(1 << 20, 'B');
      size_t done = 0;
      // Gives up rather than wait on a relay that does not read.
      for (int tries = 0; done < mib.size() && tries < 200 && !stop_; ++tries) {
        const ssize_t n = send(burst.Get(), mib.data() + done, mib.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) done += static_cast<size_t>(n);
        else usleep(10000);
      }
    }
    if (TFd end = TcpConnectTo(ports_.tcpIn); end.Valid()) tarvex::test::SendAll(end.Get(), "#End#");
    if (TFd reset = TcpConnectTo(ports_.tcpIn); reset.Valid()) {
      send(reset.Get(), "half", 4, MSG_NOSIGNAL);
      Reset(reset);
    }
    if (TFd reset = TcpConnectTo(ports_.tcpOut); reset.Valid()) Reset(reset);
  }

  const TPorts ports_;
  const int cycle_;
  TUdpPeer& udpPeer_;
  TTcpPeer& tcpPeer_;
  const TLoad& load_;
  std::mutex m_;
  TOutage outages_[3];
};

}  // namespace tarvex::soak
