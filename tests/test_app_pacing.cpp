// Each sender paces itself: a sender whose peer takes its time holds up
// neither the other senders nor the receivers nor the control server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/http_test_server.h"
#include "support/loopback.h"
#include "support/stamped_udp.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "test_app_relay_config.h"

using namespace tarvex::test;

namespace {

constexpr int kHttp = 4;

// A POST sender whose server takes every request and never answers: each
// exchange lasts until the daemon's HTTP client gives up, which it reports
// with " HTTP POST no answer in 10 s". Until that line, the POST is still
// waiting.
TEST(Pacing, ASilentPostPeerHoldsUpNeitherAnotherSenderNorTheMonitor) {
  THttpTestServer silent([](const THttpRequest&, size_t) { return THttpAnswer{200, "", 600000}; });
  TFd peer = UdpSocket();
  TTempDir dir;
  const int in = FreePort(), ctrl = FreePort();
  const std::string ini = WriteRelayIni(
      dir, {{0, true, in, {}}},
      {{kHttp, false, 0, {{"HttpClientUrl", silent.Url("/in")}}}, {0, false, LocalPort(peer.Get()), {}}},
      "CtrlAct=1\nCtrlIp=2130706433\nCtrlPort=" + std::to_string(ctrl) + "\n");
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  ASSERT_TRUE(d.WaitForLine("RECEIVER_0: Listening")) << d.Output();

  TFd src = UdpSocket();
  ASSERT_TRUE(WaitUntilSent([&] { SendTo(src.Get(), in, "b0"); }, [&] { return silent.RequestCount() > 0; }));
  // The POST of b0 now waits on its silent peer.
  std::vector<std::string> got;
  for (int i = 1; i <= 5; ++i) {
    const std::string block = "b" + std::to_string(i);
    SendTo(src.Get(), in, block);
    std::string r;
    while ((r = Receive(peer.Get(), 10000)) == "b0") {
    }
    got.push_back(r);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"b1", "b2", "b3", "b4", "b5"}));
  TFd monitor = UdpSocket();
  SendTo(monitor.Get(), ctrl, "STATISTICS");
  EXPECT_NE(Receive(monitor.Get(), 10000).find("msg_cnt"), std::string::npos);
  // All of it happened while the first POST was still waiting.
  EXPECT_EQ(d.CountLines(" HTTP POST "), 0u) << d.Output();
  EXPECT_EQ(silent.RequestCount(), 1u);
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// Blocks offered faster than a sender carries them go out in passes: the
// sender's peer sees at least 1 ms after each block and at least 11 ms
// between passes, and so does the receiver's peer, which gets the answers
// that the sender's peer echoes. Measured with the kernel's receive stamps.
TEST(Pacing, PeersSeeTheFullPausesAfterBlocksAndBetweenPasses) {
  TFd peer = StampedUdpSocket(), src = StampedUdpSocket();
  TTempDir dir;
  const int in = FreePort();
  TDaemonProcess d({"-f", WriteRelayIni(dir, {{0, true, in, {}}}, {{0, false, LocalPort(peer.Get()), {}}})});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  ASSERT_TRUE(WaitUntilSent([&] { SendTo(src.Get(), in, "probe"); }, [&] { return WaitReadable(peer.Get(), 0); }));
  while (!ReceiveStamped(peer.Get(), 200).Data.empty()) {
  }

  // The sender's peer notes and echoes every block.
  std::vector<TStamped> atPeer;
  std::atomic<bool> offered{false};
  std::thread echo([&] {
    for (;;) {
      sockaddr_in from{};
      TStamped s = ReceiveStamped(peer.Get(), 1000, &from);
      if (s.Data.empty()) {
        if (offered) return;
        continue;
      }
      sendto(peer.Get(), s.Data.data(), s.Data.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      atPeer.push_back(std::move(s));
    }
  });
  // 800 blocks/s for 1.5 s, on an absolute schedule.
  std::thread offer([&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1200; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1250 * i));
      SendTo(src.Get(), in, "s" + std::to_string(i));
    }
    offered = true;
  });
  std::vector<TStamped> atSource;  // the answers written back
  for (;;) {
    TStamped s = ReceiveStamped(src.Get(), 1000);
    if (s.Data.empty() && offered) break;
    if (!s.Data.empty()) atSource.push_back(std::move(s));
  }
  offer.join();
  echo.join();

  for (const auto* got : {&atPeer, &atSource}) {
    ASSERT_GE(got->size(), 200u) << d.Output();
    EXPECT_GE(ShortestGapMs(*got), 1 - kStampJitterMs);
    EXPECT_GE(ShortestPassGapMs(*got), 11 - kStampJitterMs);
  }
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

}  // namespace
