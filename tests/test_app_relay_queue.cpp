// The real daemon with senders that cannot deliver at once: a sender whose
// peer is down keeps the newest 101 blocks, connects at the next check once
// its peer is (back) up, and drains its queue in passes of 10 blocks. The
// check's period is shortened, so that no test waits out 5 s.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "test_app_relay_config.h"

using namespace tarvex::test;

namespace {

std::string Block(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "B%03d;", i);
  return b;
}

// Sends blocks first..last-1 to the receiver in small groups, each group
// only once the daemon has shown the previous one, so no console line is lost.
void Feed(TDaemonProcess& d, int port, int first, int last) {
  TFd client = UdpSocket();
  for (int i = first; i < last; ++i) {
    SendTo(client.Get(), port, Block(i));
    if ((i + 1) % 20 == 0 || i + 1 == last) {
      ASSERT_TRUE(d.WaitForCount(" << inc_0 [5] : ", size_t(i + 1)));
    }
  }
}

// The blocks that sender 0's drop lines report, summed.
long DroppedBlocks(TDaemonProcess& d) {
  const std::string prefix = "SENDER_0: queue full, ";
  long n = 0;
  for (const auto& l : d.Lines())
    if (l.rfind(prefix, 0) == 0 && l.find(" blocks dropped") != std::string::npos)
      n += std::stol(l.substr(prefix.size()));
  return n;
}

TEST(RelayQueue, SenderWithPeerDownKeepsTheNewest101AndReconnectsWithinOneCheck) {
  // Long enough that at most one failed check can be on its way to the
  // console when the peer comes up.
  const auto check = ShortCheckPeriod(1000);
  TTempDir dir;
  const int in = FreePort();
  const int out = FreePort(SOCK_STREAM);
  TDaemonProcess d({"-f", WriteRelayIni(dir, {{0, true, in, {}}}, {{1, false, out, {}}})});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  const std::string refused = "SENDER_0: connect to 127.0.0.1:" + std::to_string(out) + ": Connection refused; stays closed";
  ASSERT_TRUE(d.WaitForLine(refused)) << d.Output();  // nobody listens yet

  Feed(d, in, 0, 150);
  // The 49 blocks that made way are reported, within about a second.
  EXPECT_TRUE(WaitUntil([&] { return DroppedBlocks(d) == 49; }, 10000)) << d.Output();

  TFd listener = TcpListener(out);
  ASSERT_GE(listener.Get(), 0);
  TFd upstream = Accept(listener.Get(), 20000);
  ASSERT_GE(upstream.Get(), 0) << d.Output();
  ASSERT_TRUE(d.WaitForLine("SENDER_0: Connected"));
  ASSERT_TRUE(d.WaitForLine("SENDER_0: opened after all"));
  // Refused at every check while nobody listened: told once.
  EXPECT_EQ(d.CountLines(refused), 1u) << d.Output();

  std::string expected;
  for (int i = 49; i < 150; ++i) expected += Block(i);
  EXPECT_EQ(ReceiveStream(upstream.Get(), expected.size()), expected);
  EXPECT_FALSE(WaitReadable(upstream.Get(), 300));  // nothing beyond the 101

  // The peer goes away and comes back: the sender is connected again by the
  // next check and delivers again.
  upstream.Reset();
  listener.Reset();
  ASSERT_TRUE(d.WaitForLine("SENDER_0: Disconnected"));
  listener = TcpListener(out);
  ASSERT_GE(listener.Get(), 0);
  upstream = Accept(listener.Get(), 20000);
  ASSERT_GE(upstream.Get(), 0) << d.Output();
  ASSERT_TRUE(d.WaitForCount("SENDER_0: Connected", 2));
  // At most the check that was under way when the peer came back failed.
  EXPECT_LE(d.CountLines(refused), 2u) << d.Output();
  Feed(d, in, 150, 151);
  EXPECT_EQ(ReceiveStream(upstream.Get(), 5), Block(150));
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// Blocks still waiting for a sender whose peer never came are said at
// shutdown, not lost without a word; so is every drop.
TEST(RelayQueue, ShutdownSaysWhatItDiscards) {
  TTempDir dir;
  const int in = FreePort();
  const int out = FreePort(SOCK_STREAM);
  TDaemonProcess d({"-f", WriteRelayIni(dir, {{0, true, in, {}}}, {{1, false, out, {}}})});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  Feed(d, in, 0, 110);
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.WaitExit(30000));
  EXPECT_EQ(d.CountLines("SENDER_0: 101 blocks dropped, not sent at shutdown"), 1u) << d.Output();
  EXPECT_EQ(DroppedBlocks(d), 9);
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// The sender's endpoint cannot open while its local port is taken, so 25
// blocks wait; once the port is free they leave in passes of 10, 10 and 5,
// a pass pausing at least 1 ms after each block and 10 ms more after the
// pass (the kernel's receive stamps, less their jitter).
TEST(RelayQueue, TwentyFiveBlocksLeaveInPassesOfTen) {
  const auto check = ShortCheckPeriod(200);
  TTempDir dir;
  TFd peer = StampedUdpSocket();
  TFd blocker = UdpSocket();
  const int in = FreePort();
  const std::string ini = WriteRelayIni(
      dir, {{0, true, in, {}}},
      {{0, false, LocalPort(peer.Get()),
        {{"bBind", "1"}, {"BindIp", "127.0.0.1"}, {"BindPort", std::to_string(LocalPort(blocker.Get()))}}}});
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  ASSERT_TRUE(d.WaitForLine("SENDER_0: Error"));

  Feed(d, in, 0, 25);
  blocker.Reset();

  std::vector<TStamped> got;
  for (int i = 0; i < 25; ++i) {
    got.push_back(ReceiveStamped(peer.Get(), 15000));
    ASSERT_EQ(got.back().Data, Block(i)) << d.Output();
  }
  EXPECT_FALSE(WaitReadable(peer.Get(), 100));
  for (size_t i = 1; i < 25; ++i) {
    const bool between = i == 10 || i == 20;
    EXPECT_GE(GapMs(got[i - 1], got[i]), (between ? 11 : 1) - kStampJitterMs)
        << (between ? "between passes" : "inside a pass") << ", before block " << i;
  }
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

}  // namespace
