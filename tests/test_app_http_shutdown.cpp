// The real daemon stopped by SIGTERM at a random moment while clients POST
// about 300 bodies a second to its HTTP receiver, which feeds a UDP and a
// TCP client sender: every connection gets 200 or 503, or is refused or
// reset (never closed without a status); every body answered 200 reaches
// each sender's peer or is counted in that sender's lines, no other body
// reaches a peer, and each sender's counts add up.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "test_app_relay_config.h"
#include "test_net_http_peers.h"

using namespace tarvex::test;

namespace {

constexpr const char* k200 = "HTTP/1.0 200\r\n\r\n";
constexpr const char* k503 = "HTTP/1.0 503\r\nRetry-After: 1\r\n\r\n";

// What the clients saw, by body.
struct TOutcomes {
  std::mutex M;
  std::set<std::string> Ok, Unavailable, Refused;
  std::vector<std::string> Other;  // anything else: a fault
};

// One POST on a new connection.
void PostOne(int port, const std::string& body, TOutcomes& out) {
  TFd fd = TcpConnect(port);
  std::string answer;
  bool reset = !fd.Valid();
  if (fd.Valid()) {
    const std::string req = "POST /in HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    reset = send(fd.Get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size());
    char buf[256];
    while (!reset && WaitReadable(fd.Get(), 30000)) {
      const ssize_t n = recv(fd.Get(), buf, sizeof buf, 0);
      if (n < 0) reset = true;
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  std::lock_guard<std::mutex> g(out.M);
  if (answer == k200)
    out.Ok.insert(body);
  else if (answer == k503)
    out.Unavailable.insert(body);
  else if (reset && answer.empty())
    out.Refused.insert(body);
  else
    out.Other.push_back(body + " -> \"" + answer + "\"");
}

// The sum of the numbers in sender's lines that hold what.
long SenderCount(TDaemonProcess& d, int sender, const std::string& what) {
  const std::string prefix = "SENDER_" + std::to_string(sender) + ": ";
  long n = 0;
  for (const auto& l : d.Lines()) {
    if (l.rfind(prefix, 0) != 0 || l.find(what) == std::string::npos) continue;
    const size_t digit = l.find_first_of("0123456789", prefix.size());
    if (digit != std::string::npos) n += std::stol(l.substr(digit));
  }
  return n;
}

// The bodies that arrived at a peer: "b<number>;" each.
std::set<std::string> Split(const std::string& bytes) {
  std::set<std::string> out;
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = bytes.find(';', at);
    if (end == std::string::npos) break;
    out.insert(bytes.substr(at, end + 1 - at));
    at = end + 1;
  }
  return out;
}

TEST(HttpShutdown, EveryConnectionGets200Or503AndEveryBodyAnswered200IsAtAPeerOrCounted) {
  std::mt19937 random(std::random_device{}());
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TTempDir dir;
    const int http = FreePort(SOCK_STREAM);
    TFd udpPeer = UdpSocket();
    const int big = 8 << 20;
    setsockopt(udpPeer.Get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    TFd tcpListener = TcpListener();
    TDaemonProcess d({"-f", WriteRelayIni(dir, {{4, true, http, {{"HttpUploadAct", "1"}}}},
                                          {{0, false, LocalPort(udpPeer.Get()), {}},
                                           {1, false, LocalPort(tcpListener.Get()), {}}})});
    ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
    TFd tcpPeer = Accept(tcpListener.Get(), 20000);
    ASSERT_TRUE(tcpPeer.Valid()) << d.Output();
    ASSERT_TRUE(WaitUntil([&] { return TcpConnect(http).Valid(); }, 20000));

    // The peers read until the daemon has ended and nothing more comes.
    std::atomic<bool> ended{false};
    std::string atUdp, atTcp;
    auto reader = [&ended](int fd, std::string& into) {
      char buf[65536];
      for (;;) {
        if (!WaitReadable(fd, 200)) {
          if (ended.load()) return;
          continue;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        into.append(buf, static_cast<size_t>(n));
      }
    };
    std::thread udpReader(reader, udpPeer.Get(), std::ref(atUdp));
    std::thread tcpReader(reader, tcpPeer.Get(), std::ref(atTcp));

    // Four clients, one POST each every 13 ms: about 300 a second.
    TOutcomes out;
    std::atomic<bool> stop{false};
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&] {
        auto at = std::chrono::steady_clock::now();
        while (!stop.load()) {
          PostOne(http, "b" + std::to_string(next++) + ";", out);
          at += std::chrono::milliseconds(13);
          std::this_thread::sleep_until(at);
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random() % 2000));
    d.Signal(SIGTERM);
    int status = 0;
    EXPECT_TRUE(d.WaitExit(30000, &status)) << d.Output();
    stop.store(true);
    for (auto& t : clients) t.join();
    ended.store(true);
    udpReader.join();
    tcpReader.join();

    EXPECT_TRUE(out.Other.empty()) << out.Other.size() << " connections, the first: " << out.Other.front();
    EXPECT_GT(out.Ok.size(), 100u);
    const std::set<std::string> udp = Split(atUdp), tcp = Split(atTcp);
    for (const auto& [name, index, at] : {std::tuple{"udp", 0, &udp}, std::tuple{"tcp", 1, &tcp}}) {
      SCOPED_TRACE(name);
      for (const auto& b : *at) EXPECT_TRUE(out.Ok.count(b)) << b << " reached the peer without a 200";
      const long counted = SenderCount(d, index, " blocks not delivered") +
                           SenderCount(d, index, ", not sent at shutdown") + SenderCount(d, index, " blocks dropped");
      EXPECT_EQ(static_cast<long>(out.Ok.size()), static_cast<long>(at->size()) + counted)
          << out.Ok.size() << " answered 200, " << at->size() << " at the peer, " << counted << " counted\n"
          << d.Output();
    }
    EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
  }
}

}  // namespace
