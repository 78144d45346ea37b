// The real daemon with an HTTP server receiver whose senders' peers are
// away: bodies answered 200 wait for the peer and all reach it once it is
// back, 503 comes only when a queue has no room for another promised body
// (and is counted, one line a second), and a POST sender whose server
// refuses is down until a POST is answered, then delivers what waited.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/proc_stat.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "test_app_relay_config.h"
#include "test_net_http_peers.h"

using namespace tarvex::test;

namespace {

constexpr const char* k200 = "HTTP/1.0 200\r\n\r\n";
constexpr const char* k503 = "HTTP/1.0 503\r\nRetry-After: 1\r\n\r\n";

std::string Body(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "body %03d;", i);
  return b;
}

std::string Post(int port, const std::string& body) {
  return RawHttp(port, "POST /in HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// An HTTP receiver on port http feeding senders, then a POST sender to
// 127.0.0.1:out; started, its receiver taking connections.
struct TPostRelay {
  TPostRelay(int http, int out, std::vector<TRelayEndpoint> senders = {}) {
    senders.push_back({4, false, 0, {{"HttpClientUrl", "http://127.0.0.1:" + std::to_string(out) + "/"}}});
    daemon = std::make_unique<TDaemonProcess>(std::vector<std::string>{
        "-f", WriteRelayIni(dir, {{4, true, http, {{"HttpUploadAct", "1"}}}}, senders)});
    started = daemon->WaitForLine(kStarted) && WaitUntil([&] { return TcpConnect(http).Valid(); }, 20000);
  }
  TTempDir dir;
  std::unique_ptr<TDaemonProcess> daemon;
  bool started = false;
};

// An HTTP server on a given port that answers each POST with the status
// its script gives the body (200 unless told otherwise) and keeps the
// bodies it answered 2xx; status 0 holds the request unanswered until the
// script says otherwise or the client gives up. A connection that sends
// nothing (a connect alone) is let go.
class TPostPeer {
 public:
  using TScript = std::function<int(const std::string& body)>;
  explicit TPostPeer(int port, TScript script = {}) : listener_(TcpListener(port)), script_(std::move(script)) {
    thread_ = std::thread([this] {
      while (running_.load()) {
        if (!WaitReadable(listener_.Get(), 100)) continue;
        TFd c = Accept(listener_.Get(), 100);
        if (c.Valid()) Serve(c.Get());
      }
    });
  }
  ~TPostPeer() {
    running_.store(false);
    thread_.join();
  }
  bool Listening() const { return listener_.Valid(); }
  void SetScript(TScript script) {
    std::lock_guard<std::mutex> g(mutex_);
    script_ = std::move(script);
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> g(mutex_);
    return bodies_;
  }

 private:
  int StatusFor(const std::string& body) {
    std::lock_guard<std::mutex> g(mutex_);
    return script_ ? script_(body) : 200;
  }
  void Serve(int c) {
    std::string request;
    size_t end = std::string::npos, length = 0;
    while (end == std::string::npos || request.size() < end + 4 + length) {
      const std::string piece = Receive(c, 2000);
      if (piece.empty()) break;
      request += piece;
      end = request.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t at = request.find("Content-Length: ");
        length = at < end ? std::stoul(request.substr(at + 16)) : 0;
      }
    }
    if (end == std::string::npos) return;
    const std::string body = request.substr(end + 4);
    int status = StatusFor(body);
    for (; status == 0 && running_.load(); status = StatusFor(body)) {
      char probe;
      // The client gave up: nobody to answer.
      if (WaitReadable(c, 50) && ::recv(c, &probe, 1, MSG_PEEK) <= 0) return;
    }
    SendAll(c, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    if (status / 100 != 2) return;
    std::lock_guard<std::mutex> g(mutex_);
    bodies_.push_back(body);
  }

  TFd listener_;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  TScript script_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

// The numbers of the bodies, a body retried after an answer that got lost
// counted once.
std::vector<int> Numbers(const std::vector<std::string>& bodies) {
  std::vector<int> n;
  for (const std::string& b : bodies) {
    const int i = std::stoi(b.substr(5));
    if (n.empty() || n.back() != i) n.push_back(i);
  }
  return n;
}

bool Increasing(const std::vector<int>& n) {
  for (size_t i = 1; i < n.size(); ++i)
    if (n[i] <= n[i - 1]) return false;
  return true;
}

// The only sender is a TCP client whose peer is away from the start: the
// first 101 bodies are answered 200 and wait for it; the next ones are
// answered 503, counted in one line; once the peer listens, it gets the 101
// in order.
TEST(HttpPeerAway, BodiesAnswered200WaitForTheOnlyPeerAndAllReachItInOrder) {
  const auto check = ShortCheckPeriod(300);
  TTempDir dir;
  const int http = FreePort(SOCK_STREAM), out = FreePort(SOCK_STREAM);
  TDaemonProcess d({"-f", WriteRelayIni(dir, {{4, true, http, {{"HttpUploadAct", "1"}}}}, {{1, false, out, {}}})});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  ASSERT_TRUE(WaitUntil([&] { return TcpConnect(http).Valid(); }, 20000));
  ASSERT_TRUE(d.WaitForLine("SENDER_0: Error"));  // nobody listens

  for (int i = 0; i < 101; ++i) ASSERT_EQ(Post(http, Body(i)), k200) << i << "\n" << d.Output();
  for (int i = 101; i < 105; ++i) EXPECT_EQ(Post(http, Body(i)), k503) << i;
  EXPECT_TRUE(WaitUntil([&] { return SumOfCounts(d, "RECEIVER_0: queue full, ", " bodies answered 503") == 4; },
                        10000))
      << d.Output();
  EXPECT_EQ(d.CountLines(" bodies answered 503"), d.CountLines("RECEIVER_0: queue full, "));

  TFd listener = TcpListener(out);
  TFd upstream = Accept(listener.Get(), 20000);
  ASSERT_GE(upstream.Get(), 0) << d.Output();
  std::string expected;
  for (int i = 0; i < 101; ++i) expected += Body(i);
  EXPECT_EQ(ReceiveStream(upstream.Get(), expected.size(), 20000), expected) << d.Output();
  EXPECT_FALSE(WaitReadable(upstream.Get(), 300));
  EXPECT_EQ(d.CountLines(" blocks not delivered"), 0u);
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// A POST sender whose server refuses: the POST under way when it went away
// gets no answer, its body goes back, one "HTTP POST error" line tells the
// outage and the sender is down, trying its head body once per check; the
// bodies answered 200 meanwhile wait, and once the server answers they are
// all delivered, in order, none counted as lost.
TEST(HttpPeerAway, APostSenderWhoseServerRefusesIsDownAndDeliversOnceItListens) {
  const auto check = ShortCheckPeriod(300);
  const int http = FreePort(SOCK_STREAM), out = FreePort(SOCK_STREAM);
  TPostRelay relay(http, out);
  TDaemonProcess& d = *relay.daemon;
  ASSERT_TRUE(relay.started) << d.Output();

  ASSERT_EQ(Post(http, Body(0)), k200);
  ASSERT_TRUE(d.WaitForLine(" HTTP POST error")) << d.Output();
  for (int i = 1; i < 20; ++i) ASSERT_EQ(Post(http, Body(i)), k200) << i;
  // Several checks pass while it refuses: each tries again, none tells it again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(d.CountLines(" HTTP POST error"), 1u) << d.Output();

  TPostPeer peer(out);
  ASSERT_TRUE(peer.Listening());
  ASSERT_TRUE(WaitUntil([&] { return peer.Bodies().size() == 20; }, 20000)) << peer.Bodies().size() << "\n"
                                                                            << d.Output();
  const std::vector<std::string> got = peer.Bodies();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], Body(static_cast<int>(i)));
  EXPECT_EQ(d.CountLines(" HTTP POST error"), 1u);
  EXPECT_EQ(d.CountLines(" blocks not delivered"), 0u);
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// With the default check period: a POST sender whose server accepts and
// never answers, beside a healthy UDP sender, behind an HTTP receiver fed
// 20 bodies a second. No body is answered 503 and the UDP peer gets every
// one; the POST sender is down, told in one line, and the daemon's threads
// stay as they were; once the server answers, every body kept for it
// arrives, in order, the newest last.
TEST(HttpPeerAway, APostServerThatNeverAnswersHoldsNobodyBack) {
  constexpr int kBodies = 800;  // 40 s
  const int http = FreePort(SOCK_STREAM), out = FreePort(SOCK_STREAM);
  TFd udpPeer = UdpSocket();
  TPostPeer peer(out, [](const std::string&) { return 0; });
  ASSERT_TRUE(peer.Listening());
  TPostRelay relay(http, out, {{0, false, LocalPort(udpPeer.Get()), {}}});
  TDaemonProcess& d = *relay.daemon;
  ASSERT_TRUE(relay.started) << d.Output();
  const size_t threadsAtStart = ThreadCount(d.Pid());

  std::vector<std::string> atUdp;
  size_t mostThreads = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBodies; ++i) {
    ASSERT_EQ(Post(http, Body(i)), k200) << i << "\n" << d.Output();
    while (WaitReadable(udpPeer.Get(), 0)) atUdp.push_back(Receive(udpPeer.Get(), 0));
    if (i % 20 == 0) mostThreads = std::max(mostThreads, ThreadCount(d.Pid()));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(50 * (i + 1)));
  }
  while (atUdp.size() < kBodies && WaitReadable(udpPeer.Get(), 5000)) atUdp.push_back(Receive(udpPeer.Get(), 0));
  ASSERT_EQ(atUdp.size(), static_cast<size_t>(kBodies));
  for (int i = 0; i < kBodies; ++i) EXPECT_EQ(atUdp[i], Body(i));
  EXPECT_EQ(d.CountLines(" bodies answered 503"), 0u);
  EXPECT_EQ(d.CountLines(" >> out_1 HTTP POST no answer in 10 s"), 1u) << d.Output();
  // The HTTP receiver's handlers of the last body and the next one, at
  // most, beside the threads it started with.
  EXPECT_LE(mostThreads, threadsAtStart + 2);

  peer.SetScript({});
  ASSERT_TRUE(WaitUntil([&] { return !peer.Bodies().empty() && peer.Bodies().back() == Body(kBodies - 1); }, 30000))
      << d.Output();
  const std::vector<int> got = Numbers(peer.Bodies());
  EXPECT_TRUE(Increasing(got)) << ::testing::PrintToString(got);
  EXPECT_GE(got.size(), 101u);
  EXPECT_EQ(d.CountLines(" blocks not delivered"), 0u);
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// The only sender posts to a server that answers 503 for a while, then 200:
// the sender is down meanwhile (one line), every body is answered 200 and
// waits, and every one reaches the server once it answers, in order.
TEST(HttpPeerAway, APostServerAnswering503ForAWhileGetsEveryBodyAfterwards) {
  const auto check = ShortCheckPeriod(300);
  const int http = FreePort(SOCK_STREAM), out = FreePort(SOCK_STREAM);
  TPostPeer peer(out, [](const std::string&) { return 503; });
  ASSERT_TRUE(peer.Listening());
  TPostRelay relay(http, out);
  TDaemonProcess& d = *relay.daemon;
  ASSERT_TRUE(relay.started) << d.Output();
  for (int i = 0; i < 80; ++i) {
    ASSERT_EQ(Post(http, Body(i)), k200) << i << "\n" << d.Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(d.CountLines(" >> out_0 HTTP POST answered 503"), 1u) << d.Output();
  EXPECT_TRUE(peer.Bodies().empty());

  peer.SetScript({});
  ASSERT_TRUE(WaitUntil([&] { return peer.Bodies().size() >= 80; }, 30000)) << d.Output();
  std::vector<int> want(80);
  for (int i = 0; i < 80; ++i) want[i] = i;
  EXPECT_EQ(Numbers(peer.Bodies()), want);
  EXPECT_EQ(d.CountLines(" blocks not delivered"), 0u);
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// A server that answers 500 to one body only: that body is tried until its
// time is up (shortened here), then counted with its status, and the
// bodies behind it go.
TEST(HttpPeerAway, ABodyAServerAlwaysRefusesIsCountedWithItsStatusAndTheRestGo) {
  const auto check = ShortCheckPeriod(300);
  const TScopedEnv refused("TARVEX_POST_REFUSED_MS", "2000");
  const int http = FreePort(SOCK_STREAM), out = FreePort(SOCK_STREAM);
  TPostPeer peer(out, [](const std::string& body) { return body == Body(2) ? 500 : 200; });
  ASSERT_TRUE(peer.Listening());
  TPostRelay relay(http, out);
  TDaemonProcess& d = *relay.daemon;
  ASSERT_TRUE(relay.started) << d.Output();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Post(http, Body(i)), k200) << i;
  ASSERT_TRUE(WaitUntil([&] { return peer.Bodies().size() == 4; }, 20000)) << d.Output();
  EXPECT_EQ(Numbers(peer.Bodies()), (std::vector<int>{0, 1, 3, 4}));
  EXPECT_TRUE(WaitUntil([&] { return SumOfCounts(d, "SENDER_0: ", " blocks not delivered") == 1; }, 10000))
      << d.Output();
  // Told when it began to refuse, and when the body was given up.
  EXPECT_EQ(d.CountLines(" >> out_0 HTTP POST answered 500"), 2u) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

}  // namespace
