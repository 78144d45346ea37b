// The real daemon under slow clients of every kind at once, with its time
// bounds shortened so that cuts show within the test: 150 TLS clients that
// finish their handshake and then send a byte every 5 s, 130 plain ones
// that declare a 4 MB body and send a byte of it every 5 s, 50 that read a
// 10 MB file a byte every 5 s; each reconnects when it is cut. Meanwhile a
// healthy plain POST, HTTPS POST and small GET, one after another, are
// each answered 200 within 5 s, every body answered 200 reaches the
// sender's peer, and the daemon's threads stay below the bound.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/proc_stat.h"
#include "support/scoped_env.h"
#include "support/tls_client.h"
#include "support/tls_suite.h"
#include "support/wait.h"
#include "test_app_relay_config.h"
#include "test_net_http_peers.h"

using namespace tarvex::test;

namespace {

constexpr int kTlsTricklers = 150, kBodyTricklers = 130, kSlowReaders = 50;
constexpr auto kAttack = std::chrono::seconds(40);
constexpr auto kBetweenBytes = std::chrono::seconds(5);
// Main, console, control, housekeeping, one per receiver and sender, and
// the handler that serves the healthy request being counted.
constexpr size_t kThreadBound = 30 + 1;

class HttpAttack : public TTlsSuite {
 protected:
  void SetUp() override {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 1024) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur;
    dir_->WriteFile("www/big.bin", std::string(10 * 1024 * 1024, 'b'));
  }
  TTempDir work;
  TFd peer = UdpSocket();
  const int plainPort = FreePort(SOCK_STREAM);
  const int tlsPort = FreePort(SOCK_STREAM);
};

// One slow client, connected again whenever the server cut it.
struct TSlow {
  enum class TKind { Tls, Body, Reader } Kind;
  TFd Plain;
  std::unique_ptr<TTlsConnection> Tls;
};

TEST_F(HttpAttack, SlowClientsOfEveryKindHoldNoHealthyClientBack) {
  const TScopedEnv header("TARVEX_HTTP_HEADER_MS", "20000");
  const TScopedEnv quiet("TARVEX_HTTP_REQUEST_MS", "15000");
  const std::map<std::string, std::string> tlsKeys = {{"HttpUploadAct", "1"},
                                                      {"Https", "1"},
                                                      {"HttpCertFile", certs_->ServerCert},
                                                      {"HttpPrivKey", certs_->ServerKey},
                                                      {"HttpKeyPw", TTestCerts::kKeyPassword},
                                                      {"HttpRoot", dir_->Path() + "/www"}};
  TDaemonProcess d({"-f", WriteRelayIni(work,
                                        {{4, true, plainPort, {{"HttpUploadAct", "1"}, {"HttpRoot", dir_->Path() + "/www"}}},
                                         {4, true, tlsPort, tlsKeys}},
                                        {{0, false, LocalPort(peer.Get()), {}}})});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  ASSERT_TRUE(WaitUntil([&] { return RawHttp(plainPort, "GET /a.txt\r\n") == "HTTP/1.0 200\r\nserved"; }, 20000));
  const TTlsClientContext ctx(certs_->CaCert);

  std::vector<TSlow> slow;
  for (int i = 0; i < kTlsTricklers; ++i) slow.push_back({TSlow::TKind::Tls, {}, {}});
  for (int i = 0; i < kBodyTricklers; ++i) slow.push_back({TSlow::TKind::Body, {}, {}});
  for (int i = 0; i < kSlowReaders; ++i) slow.push_back({TSlow::TKind::Reader, {}, {}});
  // (Re)connects c and sends its opening; then one byte each turn.
  auto open = [&](TSlow& c) {
    if (c.Kind == TSlow::TKind::Tls) {
      c.Tls = std::make_unique<TTlsConnection>(ctx, tlsPort);
      if (c.Tls->Ok()) c.Tls->Write("P");
      return;
    }
    const int small = 4096;
    c.Plain = TcpConnect(plainPort);
    if (!c.Plain.Valid()) return;
    setsockopt(c.Plain.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SendAll(c.Plain.Get(), c.Kind == TSlow::TKind::Body ? "POST /in HTTP/1.0\r\nContent-Length: 4000000\r\n\r\nx"
                                                         : "GET /big.bin HTTP/1.0\r\n\r\n");
  };
  auto nudge = [&](TSlow& c) {
    char byte = 0;
    bool alive = false;
    if (c.Kind == TSlow::TKind::Tls)
      alive = c.Tls && c.Tls->Ok() && c.Tls->Write("x");
    else if (c.Kind == TSlow::TKind::Body)
      alive = !WaitReadable(c.Plain.Get(), 0) && send(c.Plain.Get(), "x", 1, MSG_NOSIGNAL) == 1;
    else
      alive = !WaitReadable(c.Plain.Get(), 0) || recv(c.Plain.Get(), &byte, 1, MSG_DONTWAIT) == 1;
    if (!alive) open(c);
  };
  for (auto& c : slow) open(c);
  std::atomic<bool> stop{false};
  std::thread attacker([&] {
    while (!stop.load()) {
      const auto turn = std::chrono::steady_clock::now() + kBetweenBytes;
      for (auto& c : slow) nudge(c);
      while (!stop.load() && std::chrono::steady_clock::now() < turn)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::vector<std::string> sent;
  int64_t worstMs = 0;
  size_t mostThreads = 0;
  const auto end = std::chrono::steady_clock::now() + kAttack;
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    for (int kind = 0; kind < 3; ++kind) {
      const std::string body = "healthy " + std::to_string(i) + "/" + std::to_string(kind);
      const std::string post = "POST /in HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      const auto t0 = std::chrono::steady_clock::now();
      const std::string answer = kind == 0   ? RawHttp(plainPort, post)
                                 : kind == 1 ? TlsRequest(ctx, tlsPort, post)
                                             : RawHttp(plainPort, "GET /a.txt\r\n");
      const int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      worstMs = std::max(worstMs, ms);
      EXPECT_EQ(answer, kind == 2 ? "HTTP/1.0 200\r\nserved" : "HTTP/1.0 200\r\n\r\n") << body;
      EXPECT_LT(ms, 5000) << body;
      if (kind < 2 && answer == "HTTP/1.0 200\r\n\r\n") sent.push_back(body);
      mostThreads = std::max(mostThreads, ThreadCpuTicks(d.Pid()).size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  stop.store(true);
  attacker.join();
  EXPECT_LT(mostThreads, kThreadBound);
  for (const auto& body : sent) EXPECT_EQ(Receive(peer.Get(), 20000), body);
  EXPECT_EQ(d.CountLines("bodies answered 503"), 0u);
  // The bounds cut the slow ones meanwhile.
  EXPECT_GT(d.CountLines("socket error: "), 0u);
  EXPECT_EQ(d.CountLines("restart HTTP-Listener"), 0u);
  std::cout << "worst healthy answer " << worstMs << " ms, at most " << mostThreads << " threads\n";
  slow.clear();
  ExpectCleanStop(d);
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

}  // namespace
