// The real daemon relaying between loopback peers: a block from a
// receiver's peer reaches every sender's peer, and an answer comes back to
// the peer that sent the block; the traffic and status lines on the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "test_app_relay_config.h"
#include "test_relay_support.h"

using namespace tarvex::test;

namespace {

TEST(RelayRoad, UdpBlockReachesTheSendersPeerAndTheAnswerComesBack) {
  TTempDir dir;
  TFd peer = UdpSocket();
  const int in = FreePort();
  const std::string ini =
      WriteRelayIni(dir, {{0, true, in, {{"bLogHex", "1"}}}},
                    {{0, false, LocalPort(peer.Get()), {{"bLogHex", "0"}}}});
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  EXPECT_TRUE(d.WaitForLine("RECEIVER_0: Listening"));
  EXPECT_TRUE(d.WaitForLine("SENDER_0: Connected"));

  TFd client = UdpSocket();
  SendTo(client.Get(), in, "hello");
  int senderPort = 0;
  EXPECT_EQ(Receive(peer.Get(), 10000, &senderPort), "hello");
  SendTo(peer.Get(), senderPort, "world");
  EXPECT_EQ(Receive(client.Get()), "world");

  EXPECT_TRUE(WaitTrafficLine(d, " << inc_0 [5] : 68656C6C6F")) << d.Output();  // receiver: hex
  EXPECT_TRUE(WaitTrafficLine(d, " >> out_0 [5] : hello")) << d.Output();       // sender: raw
  EXPECT_TRUE(WaitTrafficLine(d, " << inc [5] : 776F726C64")) << d.Output();    // answer: always hex
  EXPECT_TRUE(WaitTrafficLine(d, " >> out_0 [5] : 776F726C64")) << d.Output();  // write-back: always hex
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

TEST(RelayRoad, TcpServerReceiverFeedsTcpClientSender) {
  TTempDir dir;
  TFd listener = TcpListener();
  const int in = FreePort(SOCK_STREAM);
  const std::string ini = WriteRelayIni(dir, {{1, true, in, {}}}, {{1, false, LocalPort(listener.Get()), {}}});
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  TFd upstream = Accept(listener.Get());
  ASSERT_GE(upstream.Get(), 0) << d.Output();

  TFd client = TcpConnect(in);
  ASSERT_GE(client.Get(), 0);
  ASSERT_TRUE(d.WaitForLine("RECEIVER_0: Client joined"));
  SendAll(client.Get(), "ping");
  EXPECT_EQ(ReceiveStream(upstream.Get(), 4), "ping");
  SendAll(upstream.Get(), "pong");
  EXPECT_EQ(ReceiveStream(client.Get(), 4), "pong");
  EXPECT_TRUE(WaitTrafficLine(d, " << inc_0 [4] : 70696E67")) << d.Output();
  EXPECT_TRUE(WaitTrafficLine(d, " >> out_0 [4] : 70696E67")) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// Every sender gets every block, in order, each through its own output
// processor: the second sender's plug-in changes only its own copy.
TEST(RelayRoad, FanOutToThreeSenders) {
  TTempDir dir;
  std::vector<TFd> peers;
  std::vector<TRelayEndpoint> senders;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(UdpSocket());
    senders.push_back({0, false, LocalPort(peers.back().Get()), {}});
  }
  senders[1].Keys = {{"ProcFn", PluginPath("dp_transform")}, {"ProcParam", "S2:"}};
  const int in = FreePort();
  TDaemonProcess d({"-f", WriteRelayIni(dir, {{0, true, in, {}}}, senders)});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.WaitForLine("SENDER_" + std::to_string(i) + ": Connected"));

  TFd client = UdpSocket();
  for (int i = 0; i < 5; ++i) SendTo(client.Get(), in, "b" + std::to_string(i));
  for (int p = 0; p < 3; ++p)
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(Receive(peers[p].Get()), (p == 1 ? "S2:B" : "b") + std::to_string(i)) << "peer " << p;
  EXPECT_TRUE(d.WaitForCount(" :: dpo_0 end: ok", 5)) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// A plug-in named before its file is there: one note at start, blocks pass
// unchanged meanwhile, and the plug-in works from the first block after
// its file appears, without a restart.
TEST(RelayRoad, APlugInWhoseFileAppearsLaterIsUsedFromThen) {
  TTempDir dir;
  TFd peer = UdpSocket();
  const int in = FreePort();
  const std::string plugin = dir.Path() + "/later.so";
  const std::string ini = WriteRelayIni(dir, {{0, true, in, {{"ProcFn", plugin}, {"ProcParam", "P:"}}}},
                                        {{0, false, LocalPort(peer.Get()), {}}});
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  EXPECT_EQ(d.CountLines(ini + " [Receiver_1]: ProcFn " + plugin + " names no file yet; used once it exists"), 1u)
      << d.Output();
  ASSERT_TRUE(d.WaitForLine("SENDER_0: Connected"));

  TFd client = UdpSocket();
  SendTo(client.Get(), in, "a");
  EXPECT_EQ(Receive(peer.Get()), "a");
  std::filesystem::copy_file(PluginPath("dp_transform"), plugin);
  SendTo(client.Get(), in, "b");
  EXPECT_EQ(Receive(peer.Get()), "P:B");
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

}  // namespace
