// The real daemon with senders that cannot deliver at once: a sender whose
// peer is down keeps the newest 101 blocks, connects at the next check once
// its peer is (back) up, and drains its queue in passes of 10 blocks; a
// delivery that fails is counted, and for each sender the counts add up:
// offered = delivered + not delivered + dropped by the queue + not sent at
// shutdown. The check's period is shortened, so that no test waits out 5 s.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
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

// The sum of the numbers that sender 0's lines containing what report.
long SenderCount(TDaemonProcess& d, const std::string& what) {
  long n = 0;
  for (const auto& l : d.Lines()) {
    if (l.rfind("SENDER_0: ", 0) != 0 || l.find(what) == std::string::npos) continue;
    const size_t digit = l.find_first_of("0123456789", 10);
    if (digit != std::string::npos) n += std::stol(l.substr(digit));
  }
  return n;
}

// After the daemon ended: every block offered to sender 0's queue (as the
// receiver logged it: no output plug-in) was delivered (its " >> out_0"
// line), not delivered, dropped or refused by the queue, or not sent at
// shutdown.
void ExpectTheCountsAddUp(TDaemonProcess& d, size_t offered) {
  EXPECT_EQ(d.CountLines("Log : "), 0u) << "lines were dropped: the count below would be short";
  const size_t delivered = d.CountLines(" >> out_0 [");
  const long notDelivered = SenderCount(d, " blocks not delivered");
  const long dropped = DroppedBlocks(d);
  const long leftover = SenderCount(d, ", not sent at shutdown");
  EXPECT_EQ(static_cast<long>(offered), static_cast<long>(delivered) + notDelivered + dropped + leftover)
      << "delivered " << delivered << ", not delivered " << notDelivered << ", dropped " << dropped
      << ", not sent at shutdown " << leftover << "\n"
      << d.Output();
}

// A TCP peer that reads, closes its connection and stops listening while 60
// blocks come gets all 60 once it listens again, in order; a longer outage
// keeps the newest 101; and the counts of the run add up.
TEST(RelayQueue, APeerThatWasAwayGetsItsBlocksInOrderAndTheCountsAddUp) {
  const auto check = ShortCheckPeriod(300);
  TTempDir dir;
  const int in = FreePort();
  const int out = FreePort(SOCK_STREAM);
  TFd listener = TcpListener(out);
  TDaemonProcess d({"-f", WriteRelayIni(dir, {{0, true, in, {}}}, {{1, false, out, {}}})});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  TFd upstream = Accept(listener.Get(), 20000);
  ASSERT_GE(upstream.Get(), 0) << d.Output();
  Feed(d, in, 0, 10);
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += Block(i);
  ASSERT_EQ(ReceiveStream(upstream.Get(), expected.size()), expected);

  // Away: the connection closed cleanly, nobody listening.
  upstream.Reset();
  listener.Reset();
  ASSERT_TRUE(d.WaitForLine("SENDER_0: Disconnected"));
  TFd client = UdpSocket();
  for (int i = 10; i < 70; ++i) {
    SendTo(client.Get(), in, Block(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(d.WaitForCount(" << inc_0 [5] : ", 70));
  ASSERT_TRUE(d.WaitForLine("SENDER_0: Error"));  // a check found nobody listening
  listener = TcpListener(out);
  ASSERT_GE(listener.Get(), 0);
  upstream = Accept(listener.Get(), 20000);
  ASSERT_GE(upstream.Get(), 0) << d.Output();
  expected.clear();
  for (int i = 10; i < 70; ++i) expected += Block(i);
  EXPECT_EQ(ReceiveStream(upstream.Get(), expected.size()), expected) << d.Output();

  // Away for longer: 150 blocks, of which the queue keeps the newest 101.
  upstream.Reset();
  listener.Reset();
  ASSERT_TRUE(d.WaitForCount("SENDER_0: Disconnected", 2));
  Feed(d, in, 70, 220);
  listener = TcpListener(out);
  upstream = Accept(listener.Get(), 20000);
  ASSERT_GE(upstream.Get(), 0) << d.Output();
  expected.clear();
  for (int i = 119; i < 220; ++i) expected += Block(i);
  EXPECT_EQ(ReceiveStream(upstream.Get(), expected.size()), expected) << d.Output();
  EXPECT_FALSE(WaitReadable(upstream.Get(), 300));

  d.Signal(SIGTERM);
  ASSERT_TRUE(d.WaitExit(30000));
  EXPECT_EQ(DroppedBlocks(d), 49);
  EXPECT_EQ(SenderCount(d, " blocks not delivered"), 0);
  ExpectTheCountsAddUp(d, 220);
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// A TCP peer that stops reading: a block whose write waits out the 1 s
// bound goes back whole (the connection closes, and every block waits for
// the next one), none is counted as not delivered, and the counts of the
// run add up.
TEST(RelayQueue, AWriteThatWaitsOutItsBoundPutsTheBlockBackAndTheCountsAddUp) {
  const auto check = ShortCheckPeriod(300);
  TTempDir dir;
  const int in = FreePort();
  TFd listener = TcpListener();
  const int small = 4096;  // inherited by the accepted sockets, which never grow
  setsockopt(listener.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Traffic lines as text, and no processor output line: a megabyte each.
  TDaemonProcess d({"-f", WriteRelayIni(dir,
                                        {{0, true, in,
                                          {{"ProcFn", PluginPath("dp_command")}, {"bLogHex", "0"}, {"bLogDpi", "0"}}}},
                                        {{1, false, LocalPort(listener.Get()), {{"bLogHex", "0"}}}})});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  TFd stuck = Accept(listener.Get(), 20000);  // never read
  ASSERT_GE(stuck.Get(), 0) << d.Output();
  // 12 blocks of 1 MB, far more than the daemon's socket buffers hold.
  TFd client = UdpSocket();
  for (int i = 0; i < 12; ++i) SendTo(client.Get(), in, "big:1000000");
  ASSERT_TRUE(d.WaitForCount(" << inc_0 [11] : ", 12));
  EXPECT_TRUE(d.WaitForLine("SENDER_0: Error", 20000)) << d.Output();

  d.Signal(SIGTERM);
  ASSERT_TRUE(d.WaitExit(30000));
  EXPECT_EQ(SenderCount(d, " blocks not delivered"), 0);
  ExpectTheCountsAddUp(d, 12);
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// The shutdown ends a POST to a server that never answers and counts its
// block with those that wait: not sent, and never also delivered.
TEST(RelayQueue, TheShutdownCountsTheBlockBeingDelivered) {
  TTempDir dir;
  const int in = FreePort();
  TFd silent = TcpListener();  // the kernel takes the connection; nobody answers
  TDaemonProcess d({"-f", WriteRelayIni(dir, {{0, true, in, {}}},
                                        {{4, false, 0, {{"HttpClientUrl", "http://127.0.0.1:" +
                                                                              std::to_string(LocalPort(silent.Get())) +
                                                                              "/"}}}})});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  Feed(d, in, 0, 3);
  TFd posting = Accept(silent.Get(), 20000);  // the first POST is under way
  ASSERT_GE(posting.Get(), 0) << d.Output();
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.WaitExit(30000));
  EXPECT_EQ(d.CountLines("SENDER_0: 3 blocks dropped, not sent at shutdown"), 1u) << d.Output();
  EXPECT_EQ(d.CountLines(" HTTP POST "), 0u);
  ExpectTheCountsAddUp(d, 3);
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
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
