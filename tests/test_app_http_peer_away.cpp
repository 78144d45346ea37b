// The real daemon with an HTTP server receiver whose senders' peers are
// away: bodies answered 200 wait for the peer and all reach it once it is
// back, 503 comes only when a queue has no room for another promised body
// (and is counted, one line a second), and a POST sender whose server
// refuses is down until a connect succeeds, then delivers what waited.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/loopback.h"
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

// The sum of the numbers right after prefix in the lines that start with
// it and hold what.
long Sum(TDaemonProcess& d, const std::string& prefix, const std::string& what) {
  long n = 0;
  for (const auto& l : d.Lines())
    if (l.rfind(prefix, 0) == 0 && l.find(what) != std::string::npos) n += std::stol(l.substr(prefix.size()));
  return n;
}

// An HTTP server on a given port that answers each POST 200 and keeps its
// body; a connection that sends nothing (a connect alone) is let go.
class TPostPeer {
 public:
  explicit TPostPeer(int port) : listener_(TcpListener(port)) {
    thread_ = std::thread([this] {
      while (running_.load()) {
        if (!WaitReadable(listener_.Get(), 100)) continue;
        TFd c = Accept(listener_.Get(), 100);
        if (!c.Valid()) continue;
        std::string request;
        size_t end = std::string::npos, length = 0;
        while (end == std::string::npos || request.size() < end + 4 + length) {
          const std::string piece = Receive(c.Get(), 2000);
          if (piece.empty()) break;
          request += piece;
          end = request.find("\r\n\r\n");
          if (end != std::string::npos) {
            const size_t at = request.find("Content-Length: ");
            length = at < end ? std::stoul(request.substr(at + 16)) : 0;
          }
        }
        if (end == std::string::npos) continue;
        SendAll(c.Get(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        std::lock_guard<std::mutex> g(mutex_);
        bodies_.push_back(request.substr(end + 4));
      }
    });
  }
  ~TPostPeer() {
    running_.store(false);
    thread_.join();
  }
  bool Listening() const { return listener_.Valid(); }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> g(mutex_);
    return bodies_;
  }

 private:
  TFd listener_;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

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
  EXPECT_TRUE(WaitUntil([&] { return Sum(d, "RECEIVER_0: queue full, ", " bodies answered 503") == 4; }, 10000)) << d.Output();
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
// fails (one "HTTP POST error" each, counted as not delivered) and the
// sender is down; the bodies answered 200 meanwhile wait, and once the
// server listens a check finds it and they are delivered, in order.
TEST(HttpPeerAway, APostSenderWhoseServerRefusesIsDownAndDeliversOnceItListens) {
  const auto check = ShortCheckPeriod(300);
  TTempDir dir;
  const int http = FreePort(SOCK_STREAM), out = FreePort(SOCK_STREAM);
  TDaemonProcess d({"-f", WriteRelayIni(dir, {{4, true, http, {{"HttpUploadAct", "1"}}}},
                                        {{4, false, 0, {{"HttpClientUrl", "http://127.0.0.1:" + std::to_string(out) +
                                                                              "/"}}}})});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  ASSERT_TRUE(WaitUntil([&] { return TcpConnect(http).Valid(); }, 20000));

  ASSERT_EQ(Post(http, Body(0)), k200);
  ASSERT_TRUE(d.WaitForLine(" HTTP POST error")) << d.Output();
  for (int i = 1; i < 20; ++i) ASSERT_EQ(Post(http, Body(i)), k200) << i;
  // Several checks pass while it refuses.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const size_t errors = d.CountLines(" HTTP POST error");
  EXPECT_LT(errors, 20u);
  EXPECT_TRUE(WaitUntil([&] { return Sum(d, "SENDER_0: ", " blocks not delivered") == static_cast<long>(errors); }, 10000)) << d.Output();

  TPostPeer peer(out);
  ASSERT_TRUE(peer.Listening());
  ASSERT_TRUE(WaitUntil([&] { return peer.Bodies().size() == 20 - errors; }, 20000))
      << peer.Bodies().size() << " of " << 20 - errors << "\n"
      << d.Output();
  const std::vector<std::string> got = peer.Bodies();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], Body(static_cast<int>(errors + i)));
  EXPECT_EQ(d.CountLines(" HTTP POST error"), errors);
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

}  // namespace
