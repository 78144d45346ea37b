// Two real daemons relaying through the IPC library: one takes UDP and
// sends by IPC, the other receives by IPC and sends UDP. Also a sender that
// starts before its server or loses it, its reconnect period, two receivers
// each handing on only what its own server took, a receiver whose ID was
// taken at start, a sender facing a peer too busy to take its connection,
// and a daemon without the library. The test itself speaks
// the library where it plays a client or holds an ID.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "kestrin.h"
#include "support/daemon_process.h"
#include "support/ipc_client.h"
#include "support/ipc_raw.h"
#include "support/loopback.h"
#include "support/proc_stat.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "test_app_relay_config.h"

using namespace tarvex::test;

namespace {

constexpr int kIpc = 3;
constexpr size_t kSenderQueueBound = 101;

std::string UniqueId() {
  static int n = 0;
  return "app-test-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// UDP in on port `in`, IPC out under id.
std::string UdpToIpc(const TTempDir& dir, int in, const std::string& id) {
  return WriteRelayIni(dir, {{0, true, in, {}}}, {{kIpc, false, 0, {{"IpcId", id}, {"iIpcTime", "1"}}}});
}

// IPC in under id, UDP out to port `out`.
std::string IpcToUdp(const TTempDir& dir, const std::string& id, int out) {
  return WriteRelayIni(dir, {{kIpc, true, 0, {{"IpcId", id}}}}, {{0, false, out, {}}});
}

// Every byte value, zero included, over and over.
std::string AllBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 256);
  return s;
}

// Receives datagrams at peer until n came or none came for 10 s.
std::vector<std::string> ReceiveAll(int peer, size_t n) {
  std::vector<std::string> got;
  while (got.size() < n && WaitReadable(peer, 10000)) got.push_back(Receive(peer, 0));
  return got;
}

// Sends block into port until it comes out of peer (a datagram sent before
// the whole road is up is lost on the way); true once it came out whole.
bool Relayed(int port, int peer, const std::string& block) {
  TFd client = UdpSocket();
  bool arrived = false;
  WaitUntilSent([&] { SendTo(client.Get(), port, block); },
                [&] {
                  while (WaitReadable(peer, 0)) arrived = Receive(peer, 1000) == block || arrived;
                  return arrived;
                });
  return arrived;
}

TEST(IpcRelay, ABlockCrossesTwoDaemonsWhole) {
  TTempDir dirIn, dirOut;
  TFd peer = UdpSocket();
  const int in = FreePort();
  const std::string id = UniqueId();
  TDaemonProcess out({"-f", IpcToUdp(dirOut, id, LocalPort(peer.Get()))});
  ASSERT_TRUE(out.WaitForLine("IPC-Receiver_0: connected")) << out.Output();
  TDaemonProcess feed({"-f", UdpToIpc(dirIn, in, id)});
  ASSERT_TRUE(feed.WaitForLine("IPC-Sender_0: connected")) << feed.Output();
  ASSERT_TRUE(feed.WaitForLine("RECEIVER_0: Listening")) << feed.Output();

  const std::string block = AllBytes(1400);
  EXPECT_TRUE(Relayed(in, peer.Get(), block));
  EXPECT_TRUE(feed.WaitForLine(" >> out_0 [1400] : ")) << feed.Output();
  EXPECT_TRUE(out.WaitForLine(" << inc_0 [1400] : ")) << out.Output();
  // What the sender logs as sent is what the other side gets.
  EXPECT_TRUE(Relayed(in, peer.Get(), std::string("\x00\x7A\x7A", 3)));
  EXPECT_TRUE(WaitTrafficLine(feed, " >> out_0 [3] : 007A7A")) << feed.Output();
  EXPECT_TRUE(WaitTrafficLine(out, " << inc_0 [3] : 007A7A")) << out.Output();
  EXPECT_TRUE(NoSanitizerReport(feed)) << feed.Output();
  EXPECT_TRUE(NoSanitizerReport(out)) << out.Output();
}

// The sender starts before its server, connects once the server is up,
// notices when the server goes away and connects to the next one.
TEST(IpcRelay, ASenderFollowsItsServerComingAndGoing) {
  TTempDir dirIn, dirOut;
  TFd peer = UdpSocket();
  const int in = FreePort();
  const std::string id = UniqueId();
  TDaemonProcess feed({"-f", UdpToIpc(dirIn, in, id)});
  ASSERT_TRUE(feed.WaitForLine("IPC-Sender_0: start failed : 6")) << feed.Output();
  ASSERT_TRUE(feed.WaitForLine("IPC-Sender: disconnected")) << feed.Output();

  const std::string ini = IpcToUdp(dirOut, id, LocalPort(peer.Get()));
  size_t failedBefore = 0;
  {
    TDaemonProcess out({"-f", ini});
    ASSERT_TRUE(out.WaitForLine("IPC-Receiver_0: connected")) << out.Output();
    // iIpcTime is 1 s: the reconnect timer, not the 5 s check, connects it
    // (with room for a loaded machine).
    EXPECT_TRUE(feed.WaitForLine("IPC-Sender_0: connected", 3500)) << feed.Output();
    ASSERT_TRUE(feed.WaitForLine("IPC-Sender_0: connected")) << feed.Output();
    EXPECT_TRUE(Relayed(in, peer.Get(), "first"));
    // Counted before the kill: the sender may fail its next start before
    // this thread reads the output again.
    failedBefore = feed.CountLines("IPC-Sender_0: start failed : 6");
    out.Kill();
  }
  EXPECT_TRUE(feed.WaitForCount("IPC-Sender_0: start failed : 6", failedBefore + 1)) << feed.Output();

  TDaemonProcess again({"-f", ini});
  ASSERT_TRUE(again.WaitForLine("IPC-Receiver_0: connected")) << again.Output();
  ASSERT_TRUE(feed.WaitForCount("IPC-Sender_0: connected", 2)) << feed.Output();
  EXPECT_TRUE(Relayed(in, peer.Get(), "second"));
  EXPECT_TRUE(NoSanitizerReport(feed)) << feed.Output();
}

// The receiving daemon is away for 6 s while 50 blocks a second come: the
// sender is down at the first send that finds no server (one line), keeps
// the newest blocks by its queue's rule (the rest counted as dropped, none
// as not delivered), and once the daemon is back the kept blocks arrive, in
// order, with the ones that follow.
TEST(IpcRelay, BlocksWaitWhileTheServerIsAwayAndArriveOnceItIsBack) {
  TTempDir dirIn, dirOut;
  TFd peer = UdpSocket();
  const int in = FreePort();
  const std::string id = UniqueId();
  const std::string ini = IpcToUdp(dirOut, id, LocalPort(peer.Get()));
  auto out = std::make_unique<TDaemonProcess>(std::vector<std::string>{"-f", ini});
  ASSERT_TRUE(out->WaitForLine("IPC-Receiver_0: connected")) << out->Output();
  TDaemonProcess feed({"-f", UdpToIpc(dirIn, in, id)});
  ASSERT_TRUE(feed.WaitForLine("IPC-Sender_0: connected")) << feed.Output();
  ASSERT_TRUE(Relayed(in, peer.Get(), "ready"));

  TFd client = UdpSocket();
  std::vector<int> got;
  const auto drain = [&] {
    while (WaitReadable(peer.Get(), 0)) got.push_back(std::stoi(Receive(peer.Get(), 0)));
  };
  constexpr int kBlocks = 375, kKilledAt = 75;  // away for the last 6 s
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBlocks; ++i) {
    if (i == kKilledAt) out.reset();
    SendTo(client.Get(), in, std::to_string(i));
    drain();
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (i + 1)));
  }
  ASSERT_TRUE(feed.WaitForCount(" << inc_0 ", kBlocks + 1)) << feed.Output();  // with "ready"
  out = std::make_unique<TDaemonProcess>(std::vector<std::string>{"-f", ini});
  ASSERT_TRUE(WaitUntil([&] {
    drain();
    return !got.empty() && got.back() == kBlocks - 1;
  }, 20000)) << feed.Output();
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]) << i;
  // The newest the queue keeps, all sent while the daemon was away.
  for (int i = kBlocks - static_cast<int>(kSenderQueueBound); i < kBlocks; ++i)
    EXPECT_TRUE(std::binary_search(got.begin(), got.end(), i)) << i;
  // Told once (or by the reconnect timer, when it noticed first), not per block.
  EXPECT_LE(feed.CountLines("IPC-Sender_0: send error"), 1u) << feed.Output();
  EXPECT_LE(feed.CountLines("IPC-Sender"), 12u) << feed.Output();
  EXPECT_EQ(feed.CountLines(" blocks not delivered"), 0u) << feed.Output();
  // Every block taken in went out or was dropped by the queue's bound.
  const auto dropped = [&] {
    size_t n = 0;
    for (const auto& l : feed.Lines())
      if (l.rfind("SENDER_0: queue full, ", 0) == 0) n += std::stoul(l.substr(22));
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return feed.CountLines(" >> out_0 [") + dropped() == feed.CountLines(" << inc_0 "); }))
      << feed.Output();
  EXPECT_TRUE(NoSanitizerReport(feed)) << feed.Output();
}

// A reconnect period of 0 or below is 1 s: no burst of attempts (the main
// thread stays idle while they fail), the failure told once, and the
// sender connects once its server is there.
TEST(IpcRelay, AReconnectPeriodBelowOneSecondIsOneSecond) {
  for (const char* period : {"0", "-3"}) {
    TTempDir dir;
    const std::string id = UniqueId();
    const std::string failed = "IPC-Sender_0: start failed : 6";
    TDaemonProcess feed({"-f", WriteRelayIni(dir, {{0, true, FreePort(), {}}},
                                             {{kIpc, false, 0, {{"IpcId", id}, {"iIpcTime", period}}}})});
    ASSERT_TRUE(feed.WaitForLine(kStarted)) << feed.Output();
    ASSERT_TRUE(feed.WaitForLine(failed)) << feed.Output();
    const std::string main = std::to_string(feed.Pid());
    const long before = ThreadCpuTicks(feed.Pid())[main];
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    // A burst would keep the main thread busy for most of the 3 s.
    EXPECT_LT(ThreadCpuTicks(feed.Pid())[main] - before, sysconf(_SC_CLK_TCK)) << period;
    EXPECT_EQ(feed.CountLines(failed), 1u) << feed.Output();
    EXPECT_EQ(feed.CountLines("SENDER_0: start IPC client to " + id + ": no server runs under the ID; stays closed"), 1u)
        << feed.Output();

    void* server = nullptr;
    ASSERT_EQ(sIpcCreateServer(&server), KESTRIN_OK);
    ASSERT_EQ(sIpcStartServer(server, id.c_str()), KESTRIN_OK);
    EXPECT_TRUE(feed.WaitForLine("IPC-Sender_0: connected", 30000)) << feed.Output();
    EXPECT_TRUE(feed.WaitForLine("SENDER_0: opened after all")) << feed.Output();
    feed.Kill();
    EXPECT_EQ(sIpcFreeServer(server), KESTRIN_OK);
  }
}

// A sender whose peer under its ID takes no connections (its backlog is
// full) keeps failing to start, but never holds up the main thread: an IPC
// receiver beside it, which the main thread polls, hands each message on
// within a fraction of the reconnect period. Forty messages one after the
// other span at least two periods, so one of them would meet a start that
// holds the main thread for long.
TEST(IpcRelay, ASenderFacingABusyPeerHoldsUpNoReceiver) {
  TTempDir dir;
  TFd peer = UdpSocket();
  const std::string idIn = UniqueId(), idOut = UniqueId();
  TFullBacklog busy(idOut);
  ASSERT_TRUE(busy.Full());
  TDaemonProcess d({"-f", WriteRelayIni(dir, {{kIpc, true, 0, {{"IpcId", idIn}}}},
                                        {{0, false, LocalPort(peer.Get()), {}},
                                         {kIpc, false, 0, {{"IpcId", idOut}, {"iIpcTime", "1"}}}})});
  ASSERT_TRUE(d.WaitForLine("IPC-Receiver_0: connected")) << d.Output();
  const std::string failed = "IPC-Sender_1: start failed : 8";
  ASSERT_TRUE(d.WaitForLine(failed)) << d.Output();
  TIpcClient client(idIn);
  ASSERT_TRUE(client.Started());

  auto worst = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 40; ++i) {
    const std::string block = "m" + std::to_string(i);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(block));
    ASSERT_EQ(Receive(peer.Get()), block) << d.Output();
    worst = std::max(worst, std::chrono::steady_clock::now() - sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The starts went on failing meanwhile, told once.
  EXPECT_EQ(d.CountLines(failed), 1u) << d.Output();
  EXPECT_EQ(d.CountLines("SENDER_1: start IPC client to " + idOut + ": the server does not keep up; stays closed"), 1u)
      << d.Output();
  EXPECT_LT(worst, std::chrono::milliseconds(600));
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// Two receivers under two IDs: every message is handed on, counted and
// logged by the receiver whose server took it, however the polls fall.
TEST(IpcRelay, EachMessageBelongsToTheReceiverWhoseServerTookIt) {
  TTempDir dir;
  TFd peer = UdpSocket();
  TFd ctrl = UdpSocket();
  const int ctrlPort = FreePort();
  const std::string idA = UniqueId(), idB = UniqueId();
  const std::string ini =
      WriteRelayIni(dir, {{kIpc, true, 0, {{"IpcId", idA}}}, {kIpc, true, 0, {{"IpcId", idB}}}},
                    {{0, false, LocalPort(peer.Get()), {}}});
  std::ifstream file(ini);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  text.insert(text.find('\n') + 1, "CtrlAct=1\nCtrlIp=2130706433\nCtrlPort=" + std::to_string(ctrlPort) + "\n");
  TDaemonProcess d({"-f", dir.WriteFile("relay.ini", text)});
  ASSERT_TRUE(d.WaitForLine("IPC-Receiver_0: connected")) << d.Output();
  ASSERT_TRUE(d.WaitForLine("IPC-Receiver_1: connected")) << d.Output();

  // First only to B, then to both.
  TIpcClient toA(idA), toB(idB);
  ASSERT_TRUE(toA.Started() && toB.Started());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(toB.Send("b" + std::to_string(10 + i)));
  EXPECT_EQ(ReceiveAll(peer.Get(), 20).size(), 20u);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(toA.Send("a" + std::to_string(10 + i)));
    ASSERT_TRUE(toB.Send("b" + std::to_string(30 + i)));
  }
  EXPECT_EQ(ReceiveAll(peer.Get(), 10).size(), 10u);

  const std::string a = " << inc_0 [3] : 61", b = " << inc_1 [3] : 62";  // "a", "b"
  EXPECT_TRUE(d.WaitForCount(b, 25)) << d.Output();
  EXPECT_TRUE(d.WaitForCount(a, 5)) << d.Output();
  EXPECT_EQ(d.CountLines(" << inc_"), 30u) << d.Output();

  const std::string expected =
      "CtrlServer : sends statistics\n"
      "Receiver_1 msg_cnt: 5 msg-data: 15\n"
      "Receiver_2 msg_cnt: 25 msg-data: 75\n"
      "Sender_1 msg_cnt: 30 msg-data: 90\n"
      "all receivers msg_cnt: 30 msg-data: 90\n"
      "all senders msg_cnt: 30 msg-data: 90\n";
  std::string answer;
  EXPECT_TRUE(WaitUntil([&] {
    SendTo(ctrl.Get(), ctrlPort, "STATISTICS");
    return (answer = Receive(ctrl.Get(), 2000)) == expected;
  }))
      << answer;
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// A receiver whose ID is taken at start tries again at every check, told
// once however often it tries, and serves once the ID is free.
TEST(IpcRelay, AReceiverWhoseIdWasTakenStartsOnceItIsFree) {
  const auto check = ShortCheckPeriod(300);
  TTempDir dir;
  TFd peer = UdpSocket();
  const std::string id = UniqueId();
  void* holder = nullptr;
  ASSERT_EQ(sIpcCreateServer(&holder), KESTRIN_OK);
  ASSERT_EQ(sIpcStartServer(holder, id.c_str()), KESTRIN_OK);

  TDaemonProcess d({"-f", IpcToUdp(dir, id, LocalPort(peer.Get()))});
  const std::string failed = "IPC-Receiver_0: start failed: 5";
  ASSERT_TRUE(d.WaitForLine(failed)) << d.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // several checks
  EXPECT_EQ(d.CountLines(failed), 1u) << d.Output();
  EXPECT_EQ(d.CountLines("RECEIVER_0: start IPC server " + id + ": another server holds the ID; stays closed"), 1u)
      << d.Output();
  EXPECT_EQ(d.CountLines("IPC-Receiver_0: disconnected"), 1u) << d.Output();
  EXPECT_EQ(d.CountLines("IPC-Receiver_0: connected"), 0u);

  ASSERT_EQ(sIpcFreeServer(holder), KESTRIN_OK);
  ASSERT_TRUE(d.WaitForLine("IPC-Receiver_0: connected", 30000)) << d.Output();
  EXPECT_TRUE(d.WaitForLine("RECEIVER_0: opened after all")) << d.Output();
  TIpcClient client(id);
  ASSERT_TRUE(client.Started());
  ASSERT_TRUE(client.Send("back"));
  EXPECT_EQ(Receive(peer.Get()), "back");
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

TEST(IpcRelay, WithoutTheLibraryTheEndpointsSaySo) {
  TTempDir dir;
  const std::string lonely = dir.Path() + "/tarvex";
  std::filesystem::copy_file(TarvexBinary(), lonely);
  const std::string ini =
      WriteRelayIni(dir, {{kIpc, true, 0, {{"IpcId", "a"}}}}, {{kIpc, false, 0, {{"IpcId", "b"}}}});
  TDaemonProcess d({"-f", ini}, "", lonely);
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  for (const char* line : {"IPC-lib version: n/a", "IPC-Receiver_0: IpcCreateServer not found",
                           "IPC-Sender_0: IpcCreateClient not found", "IPC-Sender_0: not created"})
    EXPECT_TRUE(d.WaitForLine(line)) << line << "\n" << d.Output();
  EXPECT_TRUE(d.Running());
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

}  // namespace
