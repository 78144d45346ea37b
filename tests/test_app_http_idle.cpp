// The real daemon with a plain HTTP and an HTTPS receiver beside many idle
// connections: 1,000 plain ones that never send a byte and 200 TLS ones
// that never finish their handshake (half of them stop within their first
// record). A healthy client's POST to each receiver is answered at once
// and its body relayed once; the idle connections cost descriptors, not
// threads nor much memory; SIGTERM ends the run in its budget.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/proc_stat.h"
#include "support/sanitized.h"
#include "support/tls_client.h"
#include "support/tls_suite.h"
#include "support/wait.h"
#include "test_app_relay_config.h"
#include "test_net_http_peers.h"

using namespace tarvex::test;

namespace {

constexpr int kIdlePlain = 1000;
constexpr int kIdleTls = 200;

// What the daemon runs besides the handlers: main, console, control and
// housekeeping threads, one per receiver and sender. The handlers of
// complete requests come on top; none is busy when it is counted.
constexpr size_t kThreadBound = 30;

class HttpIdle : public TTlsSuite {
 protected:
  void SetUp() override {
    // Room for the idle connections' client ends in this process; the
    // daemon raises its own limit.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    if (lim.rlim_cur < 2 * (kIdlePlain + kIdleTls)) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur;
  }

  // Posts body to the receiver on port (over TLS when tls is given): whether
  // it was answered 200, and how long the answer took.
  bool Post(int port, const TTlsClientContext* tls, const std::string& body, int64_t& ms) {
    const std::string request =
        "POST /in HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string answer = tls ? TlsRequest(*tls, port, request) : RawHttp(port, request);
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    return answer == "HTTP/1.0 200\r\n\r\n";
  }

  TTempDir work;
  TFd peer = UdpSocket();
  const int plainPort = FreePort(SOCK_STREAM);
  const int tlsPort = FreePort(SOCK_STREAM);
};

TEST_F(HttpIdle, IdleConnectionsLockNoHealthyClientOut) {
  const std::map<std::string, std::string> tlsKeys = {
      {"HttpUploadAct", "1"},
      {"Https", "1"},
      {"HttpCertFile", certs_->ServerCert},
      {"HttpPrivKey", certs_->ServerKey},
      {"HttpKeyPw", TTestCerts::kKeyPassword}};
  TDaemonProcess d({"-f", WriteRelayIni(work, {{4, true, plainPort, {{"HttpUploadAct", "1"}}}, {4, true, tlsPort, tlsKeys}},
                                        {{0, false, LocalPort(peer.Get()), {}}})});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  const TTlsClientContext ctx(certs_->CaCert);
  int64_t ms = 0;
  ASSERT_TRUE(WaitUntil([&] { return Post(plainPort, nullptr, "warm plain", ms); }, 20000)) << d.Output();
  ASSERT_TRUE(WaitUntil([&] { return Post(tlsPort, &ctx, "warm tls", ms); }, 20000)) << d.Output();
  for (const char* body : {"warm plain", "warm tls"}) EXPECT_EQ(Receive(peer.Get()), body);
  const int fdsBefore = OpenFdCount(d.Pid());
  const long rssBefore = RssKb(d.Pid());

  std::vector<TFd> idle;
  for (int i = 0; i < kIdlePlain; ++i) idle.push_back(TcpConnect(plainPort));
  for (int i = 0; i < kIdleTls; ++i) {
    idle.push_back(TcpConnect(tlsPort));
    // A record header announcing 512 bytes, and one of them.
    if (i % 2 == 0) SendAll(idle.back().Get(), std::string("\x16\x03\x01\x02\x00\x01", 6));
  }
  for (const TFd& fd : idle) ASSERT_TRUE(fd.Valid());
  // Every idle connection accepted; the count before may still have held
  // the warm-up requests' connections.
  ASSERT_TRUE(WaitUntil([&] { return OpenFdCount(d.Pid()) >= fdsBefore + kIdlePlain + kIdleTls - 4; }, 30000))
      << OpenFdCount(d.Pid()) << " descriptors open, " << fdsBefore << " before";

  // Three POSTs to each receiver; the median answer time counts, so that
  // one stall of a loaded host does not decide.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::vector<int64_t> times;
    for (int i = 0; i < 3; ++i) {
      const std::string body = std::string(tls ? "tls" : "plain") + " body " + std::to_string(i);
      ASSERT_TRUE(Post(tls ? tlsPort : plainPort, tls ? &ctx : nullptr, body, ms)) << d.Output();
      times.push_back(ms);
      EXPECT_EQ(Receive(peer.Get()), body);
    }
    std::sort(times.begin(), times.end());
    if (!kSanitized) {
      EXPECT_LT(times[1], 1000) << times[0] << " " << times[1] << " " << times[2] << " ms";
    }
  }
  // Each body once: nothing more comes.
  EXPECT_EQ(Receive(peer.Get(), 1000), "");

  const size_t threads = ThreadCpuTicks(d.Pid()).size();
  EXPECT_LT(threads, kThreadBound);
  if (!kSanitized) {
    const long rssAfter = RssKb(d.Pid());
    EXPECT_LT(rssAfter - rssBefore, 50 * 1024) << rssBefore << " KiB before, " << rssAfter << " KiB after";
  }

  ExpectCleanStop(d);
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

}  // namespace
