// The real daemon with a POST sender whose server does not answer in time
// or cannot be reached: a block that went out and got no answer is tried
// for its time (shortened here) and then counted, and the next one goes; a
// server that is not reached keeps every block for as long as it lasts;
// and a block tried again counts its bytes once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/http_test_server.h"
#include "support/loopback.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "test_app_relay_config.h"

using namespace tarvex::test;

namespace {

size_t RequestsFor(THttpTestServer& server, const std::string& body) {
  size_t n = 0;
  for (const auto& r : server.Requests()) n += r.Body == body;
  return n;
}

std::vector<std::string> Bodies(THttpTestServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.Requests()) out.push_back(r.Body);
  return out;
}

// A UDP receiver on port in, then a POST sender to url; general: further
// lines of the section General.
std::vector<std::string> PostRelayArgs(const TTempDir& dir, int in, const std::string& url,
                                       const std::string& general = "") {
  return {"-f", WriteRelayIni(dir, {{0, true, in, {}}}, {{4, false, 0, {{"HttpClientUrl", url}}}}, general)};
}

// Block A is answered only after 11 s, past the 10 s bound of an exchange:
// each try went out and got no answer. A is tried until its time is up,
// then counted not delivered with its reason, and B goes.
TEST(HttpPostUnanswered, ABlockAnsweredTooLateIsGivenUpAndTheNextGoes) {
  const auto check = ShortCheckPeriod(300);
  const TScopedEnv refused("TARVEX_POST_REFUSED_MS", "12000");
  THttpTestServer server([](const THttpRequest& r, size_t) {
    THttpAnswer a;
    a.DelayMs = r.Body == "block A" ? 11000 : 0;
    return a;
  });
  TTempDir dir;
  TFd feeder = UdpSocket();
  const int in = FreePort();
  TDaemonProcess d(PostRelayArgs(dir, in, server.Url()));
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendTo(feeder.Get(), in, "block A"));
  ASSERT_TRUE(SendTo(feeder.Get(), in, "block B"));
  ASSERT_TRUE(WaitUntil([&] { return RequestsFor(server, "block B") == 1; }, 90000)) << d.Output();
  EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(90));
  EXPECT_GE(RequestsFor(server, "block A"), 2u);
  EXPECT_LE(RequestsFor(server, "block A"), 8u);
  EXPECT_TRUE(WaitUntil([&] { return SumOfCounts(d, "SENDER_0: ", " blocks not delivered") == 1; }, 10000))
      << d.Output();
  // Told when the outage began, and when A was given up.
  EXPECT_EQ(d.CountLines(" >> out_0 HTTP POST no answer in 10 s"), 2u) << d.Output();
  EXPECT_TRUE(WaitTrafficLine(d, " >> out_0 [7] : 626C6F636B2042")) << d.Output();  // "block B"
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// A server that refuses connections (not listening) for a while, then
// answers 200: however long the outage outlasts a block's time, every
// block kept for it arrives, in order, none counted not delivered.
TEST(HttpPostUnanswered, AServerNotReachedForLongGetsEveryBlockOnceItListens) {
  const auto check = ShortCheckPeriod(300);
  const TScopedEnv refused("TARVEX_POST_REFUSED_MS", "1000");
  TTempDir dir;
  TFd feeder = UdpSocket();
  const int in = FreePort(), out = FreePort(SOCK_STREAM);
  TDaemonProcess d(PostRelayArgs(dir, in, "http://127.0.0.1:" + std::to_string(out) + "/"));
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();

  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    sent.push_back("block " + std::to_string(i));
    ASSERT_TRUE(SendTo(feeder.Get(), in, sent.back()));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  ASSERT_TRUE(d.WaitForLine(" >> out_0 HTTP POST error")) << d.Output();

  THttpTestServer server({}, "", "", "", out);
  ASSERT_TRUE(server.WaitForRequests(sent.size(), 30000)) << d.Output();
  EXPECT_EQ(Bodies(server), sent);
  EXPECT_EQ(d.CountLines(" >> out_0 HTTP POST error"), 1u) << d.Output();
  EXPECT_EQ(d.CountLines(" blocks not delivered"), 0u) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// Three blocks of 100 bytes wait while the server refuses the head one for
// three checks, then answers 200: each block's bytes count once.
TEST(HttpPostUnanswered, ABlockTriedAgainCountsItsBytesOnce) {
  const auto check = ShortCheckPeriod(300);
  THttpTestServer server([](const THttpRequest&, size_t i) {
    THttpAnswer a;
    a.Status = i < 3 ? 503 : 200;
    return a;
  });
  TTempDir dir;
  TFd feeder = UdpSocket(), ctrl = UdpSocket();
  const int in = FreePort(), ctrlPort = FreePort();
  TDaemonProcess d(PostRelayArgs(dir, in, server.Url(),
                                 "CtrlAct=1\nCtrlIp=2130706433\nCtrlPort=" + std::to_string(ctrlPort) + "\n"));
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  for (char c : {'1', '2', '3'}) ASSERT_TRUE(SendTo(feeder.Get(), in, std::string(100, c)));
  ASSERT_TRUE(server.WaitForRequests(6, 30000)) << d.Output();

  const std::string expected =
      "CtrlServer : sends statistics\n"
      "Receiver_1 msg_cnt: 3 msg-data: 300\n"
      "Sender_1 msg_cnt: 3 msg-data: 300\n"
      "all receivers msg_cnt: 3 msg-data: 300\n"
      "all senders msg_cnt: 3 msg-data: 300\n";
  std::string answer;
  EXPECT_TRUE(WaitUntil([&] {
    SendTo(ctrl.Get(), ctrlPort, "STATISTICS");
    return (answer = Receive(ctrl.Get(), 2000)) == expected;
  }))
      << answer;
  EXPECT_EQ(RequestsFor(server, std::string(100, '1')), 4u);
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

}  // namespace
