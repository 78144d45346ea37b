// The real daemon as an HTTP client: polling receivers that fetch a URL with
// GET and relay the body, and POST senders that deliver each block, against
// a scripted HTTP(S) server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/http_test_server.h"
#include "support/loopback.h"
#include "support/proc_stat.h"
#include "support/sanitized.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/wait.h"
#include "test_app_relay_config.h"
#include "test_relay_support.h"

using namespace tarvex::test;

namespace {

constexpr int kHttp = 4;

// A receiver polling url every second.
TRelayEndpoint PollReceiver(const std::string& url) {
  return {kHttp, false, 0, {{"bLogHex", "0"}, {"HttpClientUrl", url}, {"HttpClientGetFreq", "1"}}};
}

TRelayEndpoint UdpSender(int port) { return {0, false, port, {{"bLogHex", "0"}}}; }
TRelayEndpoint UdpReceiver(int port) { return {0, true, port, {{"bLogHex", "0"}}}; }

TRelayEndpoint PostSender(const std::string& url, std::map<std::string, std::string> more = {}) {
  more["HttpClientUrl"] = url;
  more["bLogHex"] = "0";
  return {kHttp, false, 0, more};
}

// Lines that contain text, in order.
std::vector<std::string> LinesWith(TDaemonProcess& d, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : d.Lines())
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

// Lines printed after start-up that contain text, leaving out the senders'
// own connection lines.
std::vector<std::string> RunLinesWith(TDaemonProcess& d, const std::string& text) {
  std::vector<std::string> out;
  bool started = false;
  for (const auto& l : d.Lines()) {
    if (l.find(kStarted) != std::string::npos) started = true;
    if (started && l.rfind("SENDER_", 0) != 0 && l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

// The datagrams that reach fd until none came for quietMs.
std::vector<std::string> Drain(int fd, int quietMs = 300) {
  std::vector<std::string> out;
  for (std::string d; !(d = Receive(fd, quietMs)).empty();) out.push_back(d);
  return out;
}

// A UDP receiver on in, whose blocks the daemon forwards; waits until it listens.
void WaitListening(TDaemonProcess& d) {
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  ASSERT_TRUE(d.WaitForLine("RECEIVER_0: Listening")) << d.Output();
}

TEST(HttpPolling, EachBodyOfAnyStatusIsRelayedAndEmptyBodiesAreNot) {
  // By turns: a reading (the same each time), an empty body, an error page.
  // A GET that the next tick overtakes is discarded by design, so on a
  // loaded machine a turn may be missed; the test waits for each kind.
  const std::string page = "<h1>Not Found</h1>";
  THttpTestServer server([&](const THttpRequest&, size_t i) {
    return i % 3 == 0 ? THttpAnswer{200, "reading"} : i % 3 == 1 ? THttpAnswer{200, ""} : THttpAnswer{404, page};
  });
  TFd peer = UdpSocket();
  TTempDir dir;
  const std::string ini = WriteRelayIni(dir, {PollReceiver(server.Url("/status?x=1"))}, {UdpSender(LocalPort(peer.Get()))});
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();

  std::vector<std::string> got;
  auto count = [&](const std::string& body) { return std::count(got.begin(), got.end(), body); };
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (std::string b; !(b = Receive(peer.Get(), 0)).empty();) got.push_back(b);
        return count("reading") >= 2 && count(page) >= 1;
      },
      40000))
      << d.Output();
  EXPECT_EQ(count("reading") + count(page), static_cast<long>(got.size()));

  for (const auto& r : server.Requests()) {
    EXPECT_EQ(r.Method, "GET");
    EXPECT_EQ(r.Target, "/status?x=1");
    EXPECT_FALSE(r.HasHeader("User-Agent"));
  }
  EXPECT_TRUE(HasTrafficLine(d, " << inc_0 [18] : <h1>Not Found</h1>")) << d.Output();
  EXPECT_TRUE(HasTrafficLine(d, " >> out_0 [7] : reading")) << d.Output();
  EXPECT_TRUE(LinesWith(d, " << inc_0 [0]").empty()) << d.Output();
}

TEST(HttpPolling, AnUnreachableServerLogsNothing) {
  // Receiver 1 polls a server at the same period and shows that ticks passed.
  THttpTestServer witness;
  TFd peer = UdpSocket();
  TTempDir dir;
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM)) + "/";
  const std::string ini = WriteRelayIni(dir, {PollReceiver(unreachable), PollReceiver(witness.Url())},
                                        {UdpSender(LocalPort(peer.Get()))});
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  ASSERT_TRUE(witness.WaitForRequests(4, 20000));
  // Nothing at all but the sender's own connection lines.
  EXPECT_TRUE(RunLinesWith(d, "").size() == 1) << d.Output();  // the start line itself
  EXPECT_TRUE(d.Running());
}

// An answer beyond the client's bound is not relayed, and said once until
// an answer within the bound comes.
TEST(HttpPolling, AnAnswerBeyondTheBoundIsToldOnce) {
  const std::string huge(16 * 1024 * 1024 + 1, 'h');
  std::atomic<bool> small{false};
  THttpTestServer server([&](const THttpRequest&, size_t) { return THttpAnswer{200, small.load() ? "small" : huge}; });
  TFd peer = UdpSocket();
  TTempDir dir;
  // Polls 12 s apart, so that the next poll never gives a GET up before the
  // client's own 10 s bound: a sanitizer build on a loaded machine moves
  // 16 MiB slowly.
  TRelayEndpoint poll = PollReceiver(server.Url());
  poll.Keys["HttpClientGetFreq"] = "12";
  TDaemonProcess d({"-f", WriteRelayIni(dir, {poll}, {UdpSender(LocalPort(peer.Get()))})});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  const std::string line = "RECEIVER_0: HTTP GET answer larger than 16 MiB, not relayed";
  ASSERT_TRUE(d.WaitForLine(line, 60000)) << d.Output();
  // The next poll gets the same answer; the one after it a small one, which
  // comes only once the GET before it is over.
  const size_t before = server.RequestCount();
  ASSERT_TRUE(server.WaitForRequests(before + 1, 30000));
  small.store(true);
  EXPECT_EQ(Receive(peer.Get(), 40000), "small");
  EXPECT_EQ(d.CountLines(line), 1u) << d.Output();
}

TEST(HttpPolling, AnIntervalUnderOneSecondPollsOnceASecond) {
  THttpTestServer server;
  TTempDir dir;
  TRelayEndpoint receiver = PollReceiver(server.Url());
  receiver.Keys["HttpClientGetFreq"] = "0";
  const auto start = std::chrono::steady_clock::now();
  TDaemonProcess d({"-f", WriteRelayIni(dir, {receiver}, {UdpSender(FreePort())})});
  ASSERT_TRUE(server.WaitForRequests(3, 20000)) << d.Output();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(server.RequestCount(), static_cast<size_t>(seconds.count()) + 2);
}

TEST(HttpPolling, ASlowAnswerIsGivenUpAtTheNextTickAndOnlyTheNewestIsRelayed) {
  // The first two requests take longer than three poll periods; the others
  // are answered at once. Each tick ends the request under way, so the
  // server is still at work on the given-up ones when the next arrives.
  THttpTestServer server([](const THttpRequest&, size_t i) {
    if (i < 2) return THttpAnswer{200, "stale-" + std::to_string(i), 4000};
    return THttpAnswer{200, "fresh"};
  });
  TFd peer = UdpSocket();
  TTempDir dir;
  const std::string ini = WriteRelayIni(dir, {PollReceiver(server.Url())}, {UdpSender(LocalPort(peer.Get()))});
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();

  EXPECT_EQ(Receive(peer.Get(), 20000), "fresh");
  // By the eighth request both slow answers have long been given.
  ASSERT_TRUE(server.WaitForRequests(8, 30000));
  for (const auto& b : Drain(peer.Get())) EXPECT_EQ(b, "fresh");
  EXPECT_GE(server.MaxInFlight(), 2);
  EXPECT_TRUE(LinesWith(d, "stale").empty()) << d.Output();
}

// Polling receivers whose answers of several MiB come faster than the
// receive path takes them (receiver 0's input processor takes 1.5 s a
// block, under the global lock), with the senders' peers down: each
// receiver keeps at most one answer waiting, so threads and memory level
// off; the ticks that find one waiting are counted and told, and SIGTERM
// ends the run in its budget.
TEST(HttpPolling, AnswersFasterThanTheReceivePathStayBoundedAndAreCounted) {
  const std::string answer = "slow:1500;" + std::string(4 << 20, 'a');
  THttpTestServer server([&](const THttpRequest&, size_t) { return THttpAnswer{200, answer}; });
  TTempDir dir;
  std::vector<TRelayEndpoint> receivers(3, PollReceiver(server.Url()));
  receivers[0].Keys["ProcFn"] = PluginPath("dp_command");
  const int closed = FreePort(SOCK_STREAM);
  const std::vector<TRelayEndpoint> senders{{1, false, closed, {}}, UdpSender(FreePort())};
  TDaemonProcess d({"-f", WriteRelayIni(dir, receivers, senders)});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();

  const auto t0 = std::chrono::steady_clock::now();
  struct TSample {
    size_t threads;
    long rssKb;
  };
  std::vector<TSample> samples;
  for (const int at : {10, 20, 30}) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(at));
    samples.push_back({ThreadCount(d.Pid()), RssKb(d.Pid())});
  }
  const std::string counted = "GET answers not relayed, the previous one still in progress";
  const auto told = [&] {
    for (const auto& l : d.Lines())
      if (l.rfind("RECEIVER_0: ", 0) == 0 && l.find(counted) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil(told, 5000)) << d.Output();
  EXPECT_GE(server.RequestCount(), 10u);
  // Each receiver holds one GET thread at most, and the ones its ticks
  // ended are gone: no thread is left over from one sample to the next.
  EXPECT_LE(samples[2].threads, samples[0].threads + 5) << samples[0].threads << " -> " << samples[2].threads;
  if (!kSanitized) {
    // Per receiver one answer, its copy, its traffic line and its copies
    // for the senders: tens of MiB, whichever receiver holds them when.
    EXPECT_LE(samples[2].rssKb, std::max(samples[0].rssKb, samples[1].rssKb) + 100 * 1024)
        << samples[0].rssKb << " " << samples[1].rssKb << " " << samples[2].rssKb << " KiB";
  }

  ExpectCleanStop(d);
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

TEST(HttpPost, EachBlockIsPostedWithItsHeadersInOrder) {
  THttpTestServer server;
  const int in = FreePort();
  TTempDir dir;
  const std::string ini = WriteRelayIni(
      dir, {UdpReceiver(in)},
      {PostSender(server.Url("/ingest"), {{"HttpClientUserAgent", "tarvex-relay/1"},
                                          {"HttpClientMimeType", "application/octet-stream"},
                                          {"HttpClientAddHeaderCnt", "2"},
                                          {"HttpClientAddHeader_0", "X-A: 1"},
                                          {"HttpClientAddHeader_2", "X-B: 2"}})});
  TDaemonProcess d({"-f", ini});
  WaitListening(d);
  TFd client = UdpSocket();
  ASSERT_TRUE(WaitUntilSent([&] { SendTo(client.Get(), in, "first"); }, [&] { return server.RequestCount() > 0; }));
  SendTo(client.Get(), in, "second");
  ASSERT_TRUE(WaitUntil([&] {
    const auto rs = server.Requests();
    return !rs.empty() && rs.back().Body == "second";
  }));

  const auto rs = server.Requests();
  for (size_t i = 0; i < rs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rs[i].Method, "POST");
    EXPECT_EQ(rs[i].Target, "/ingest");
    EXPECT_EQ(rs[i].Body, i + 1 == rs.size() ? "second" : "first");
    EXPECT_EQ(rs[i].Header("User-Agent"), "tarvex-relay/1");
    EXPECT_EQ(rs[i].Header("Content-Type"), "application/octet-stream");
    std::vector<std::string> extra;
    for (const auto& l : rs[i].HeaderLines)
      if (l.rfind("X-", 0) == 0) extra.push_back(l);
    EXPECT_EQ(extra, (std::vector<std::string>{"X-B: 2", "X-A: 1"}));
  }
  EXPECT_TRUE(WaitTrafficLine(d, " >> out_0 [6] : second")) << d.Output();
  EXPECT_TRUE(HasTrafficLine(d, " >> out_0 [5] : first")) << d.Output();
}

// Neither a POST without an answer nor one answered 500 counts as sent:
// each sender is down with its block kept, and says why once.
TEST(HttpPost, NeitherAnUnreachableUrlNorAServerErrorCountsAsSent) {
  THttpTestServer failing([](const THttpRequest&, size_t) { return THttpAnswer{500, "broken"}; });
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM)) + "/";
  const int in = FreePort();
  TTempDir dir;
  const std::string ini = WriteRelayIni(dir, {UdpReceiver(in)}, {PostSender(unreachable), PostSender(failing.Url())});
  TDaemonProcess d({"-f", ini});
  WaitListening(d);
  TFd client = UdpSocket();
  ASSERT_TRUE(WaitUntilSent([&] { SendTo(client.Get(), in, "block"); }, [&] { return failing.RequestCount() > 0; }));

  EXPECT_TRUE(WaitTrafficLine(d, " >> out_0 HTTP POST error")) << d.Output();
  EXPECT_TRUE(WaitTrafficLine(d, " >> out_1 HTTP POST answered 500")) << d.Output();
  EXPECT_TRUE(LinesWith(d, " >> out_0 [").empty()) << d.Output();
  EXPECT_TRUE(LinesWith(d, " >> out_1 [").empty()) << d.Output();
  EXPECT_TRUE(LinesWith(d, " blocks not delivered").empty()) << d.Output();
  EXPECT_TRUE(LinesWith(d, "general error").empty()) << d.Output();
}

TEST(HttpPost, HttpsNeedsTheServersCaToBeTrusted) {
  TTempDir certDir;
  TTestCerts ca(certDir.Path());
  THttpTestServer server({}, ca.ServerCert, ca.ServerKey, TTestCerts::kKeyPassword);
  const int in = FreePort();
  TTempDir dir;
  const std::string ini = WriteRelayIni(dir, {UdpReceiver(in)}, {PostSender(server.Url("/tls"))});
  TFd client = UdpSocket();
  {
    // The test CA is in no trust store the daemon knows: refused.
    TDaemonProcess d({"-u", "CURL_CA_BUNDLE", TarvexBinary(), "-f", ini}, "", "/usr/bin/env");
    WaitListening(d);
    ASSERT_TRUE(WaitUntilSent([&] { SendTo(client.Get(), in, "secret"); },
                              [&] { return HasTrafficLine(d, " >> out_0 HTTP POST error"); }))
        << d.Output();
    EXPECT_GE(server.TlsFailures(), 1);
    EXPECT_EQ(server.RequestCount(), 0u);
  }
  {
    // Trusted through the standard variable of libcurl's tools.
    TDaemonProcess d({"CURL_CA_BUNDLE=" + ca.CaCert, TarvexBinary(), "-f", ini}, "", "/usr/bin/env");
    WaitListening(d);
    ASSERT_TRUE(WaitUntilSent([&] { SendTo(client.Get(), in, "secret"); },
                              [&] { return server.RequestCount() > 0; }))
        << d.Output();
    EXPECT_EQ(server.Requests()[0].Body, "secret");
    EXPECT_TRUE(WaitTrafficLine(d, " >> out_0 [6] : secret")) << d.Output();
  }
}

}  // namespace
