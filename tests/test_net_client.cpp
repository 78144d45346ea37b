// TClient over TCP and UDP on 127.0.0.1: event order, data, a peer that
// ends, failed writes and reopening, the UDP destination, multicast.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/datetime.h"
#include "support/latch.h"
#include "test_net_peers.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

std::vector<TConnectionEvent> Kinds(const TRecorder& r) {
  std::vector<TConnectionEvent> v;
  for (const auto& e : r.Events()) v.push_back(e.Ev);
  return v;
}

TEST(TcpClient, ExchangesDataAndReportsAPeerThatCloses) {
  TPeer listener = TPeer::TcpListener();
  TRecorder rec;
  TClient cli("127.0.0.1", std::to_string(listener.Port()));
  rec.Watch(cli);
  ASSERT_TRUE(cli.Open());
  TPeer peer = listener.Accept();
  ASSERT_TRUE(peer.Ok());
  ASSERT_TRUE(rec.WaitCount(ceConnected, 1));
  ASSERT_TRUE(WaitUntil([&] { return cli.PeerKnown(); }));
  ASSERT_EQ(rec.Events().size(), 1u);
  EXPECT_EQ(rec.Events()[0].Ev, ceConnected);
  EXPECT_EQ(rec.Events()[0].Id, -1);
  EXPECT_EQ(rec.Events()[0].Ip, kLoopback);
  EXPECT_EQ(rec.Events()[0].Port, listener.Port());
  EXPECT_TRUE(cli.PeerKnown());

  cli.SendString("ping");
  EXPECT_EQ(cli.LastErrorCode(), 0);
  EXPECT_EQ(peer.RecvBytes(4), "ping");
  ASSERT_TRUE(peer.Send("pong"));
  ASSERT_TRUE(rec.WaitData(1));
  EXPECT_EQ(rec.Stream(-1), "pong");
  EXPECT_EQ(rec.Data()[0].Port, listener.Port());

  EXPECT_FALSE(cli.Open());  // already open: nothing happens
  peer.Close();
  ASSERT_TRUE(rec.WaitCount(ceDisconnected, 1));
  EXPECT_EQ(Kinds(rec), (std::vector<TConnectionEvent>{ceConnected, ceError, ceDisconnected}));
  EXPECT_EQ(cli.LastErrorCode(), 104);
  EXPECT_FALSE(cli.Active());
  EXPECT_FALSE(cli.PeerKnown());

  // The owner opens it again, as its reconnect timer would.
  ASSERT_TRUE(cli.Open());
  TPeer again = listener.Accept();
  ASSERT_TRUE(WaitUntil([&] { return cli.PeerKnown(); }));
  cli.SendString("back");
  EXPECT_EQ(again.RecvBytes(4), "back");
}

TEST(TcpClient, FailedWriteClosesAndAReopenedClientWritesAgain) {
  TPeer listener = TPeer::TcpListener();
  TRecorder rec;
  TLatch latch;
  rec.SetOnData([&](TConnection*, const std::string&, int32_t) { latch.Arrive(); });
  TClient cli("127.0.0.1", std::to_string(listener.Port()));
  rec.Watch(cli);
  ASSERT_TRUE(cli.Open());
  TPeer peer = listener.Accept();
  ASSERT_TRUE(WaitUntil([&] { return cli.PeerKnown(); }));
  // Keep the receive thread busy so that the write meets the reset first.
  ASSERT_TRUE(peer.Send("hold"));
  ASSERT_TRUE(latch.WaitArrived());
  peer.Reset();
  ASSERT_TRUE(WaitUntil([&] {
    cli.SendString("into the void");
    return !cli.Active();
  }));
  const int32_t code = cli.LastErrorCode();
  EXPECT_TRUE(code == 32 || code == 104) << code;  // broken pipe or reset
  EXPECT_EQ(rec.Count(ceError), 1);
  latch.Release();
  ASSERT_TRUE(rec.WaitCount(ceDisconnected, 1));

  rec.SetOnData(nullptr);
  ASSERT_TRUE(cli.Open());
  TPeer peer2 = listener.Accept();
  ASSERT_TRUE(WaitUntil([&] { return cli.PeerKnown(); }));
  cli.SendString("fine");
  EXPECT_EQ(cli.LastErrorCode(), 0);
  EXPECT_EQ(peer2.RecvBytes(4), "fine");
  EXPECT_EQ(Kinds(rec), (std::vector<TConnectionEvent>{ceConnected, ceError, ceDisconnected, ceConnected}));
  // The thread of the first opening is gone and left the second one open.
  EXPECT_TRUE(cli.Active());
}

TEST(TcpClient, RefusedConnectReportsAndTheConnectionStaysClosed) {
  const int port = FreePort(SOCK_STREAM);
  TRecorder rec;
  TClient cli("127.0.0.1", std::to_string(port));
  rec.Watch(cli);
  EXPECT_TRUE(cli.Open());  // the connect goes on on the client's thread
  EXPECT_FALSE(cli.Active());
  ASSERT_TRUE(rec.WaitCount(ceError, 1));
  EXPECT_TRUE(WaitUntil([&] { return !cli.Connecting(); }));
  EXPECT_FALSE(cli.Active());
  ASSERT_EQ(rec.Events().size(), 1u);
  EXPECT_EQ(rec.Events()[0].Ev, ceError);
  EXPECT_EQ(rec.Events()[0].Id, -1);
  EXPECT_EQ(cli.LastErrorCode(), 111);
  EXPECT_EQ(cli.FailedStep(), "");  // the connect failed on the client's thread, not in Open
  cli.SendString("nothing");  // closed: no write, no event
  EXPECT_EQ(rec.Events().size(), 1u);
}

// A peer that does not answer holds nobody: Open returns at once, the
// connection is not active while the connect is under way, a second Open
// starts no second connect, and closing ends the connect at once without
// an error. Left alone, the connect ends after its 5 s bound.
// A client towards a peer that does not answer (yet).
struct TowardsABlackHole : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(hole.Ok());
    rec.Watch(cli);
  }
  TBlackHole hole;
  TRecorder rec;
  TClient cli{"127.0.0.1", std::to_string(hole.Port())};
};

TEST_F(TowardsABlackHole, AConnectUnderWayHoldsNobodyAndIsNotStartedTwice) {
  const int64_t start = MonotonicMs();
  ASSERT_TRUE(cli.Open());
  EXPECT_LT(MonotonicMs() - start, 2000);
  EXPECT_TRUE(cli.Connecting());
  EXPECT_FALSE(cli.Active());
  EXPECT_FALSE(cli.Open());
  cli.SendString("nowhere");  // not open: no write, no event
  cli.Deactivate();
  EXPECT_FALSE(cli.Connecting());
  EXPECT_TRUE(TWorkerThread::WaitForAll(3000));
  EXPECT_EQ(rec.Events().size(), 0u);  // our own close is no error

  ASSERT_TRUE(cli.Open());
  ASSERT_TRUE(rec.WaitCount(ceError, 1, 20000));
  EXPECT_EQ(cli.LastErrorCode(), kSockErrTimedOut);
  EXPECT_TRUE(WaitUntil([&] { return !cli.Connecting(); }));
  EXPECT_FALSE(cli.Active());
  EXPECT_EQ(rec.Count(ceConnected), 0);
}

// A connect that the peer answers late completes on the client's thread:
// ceConnected, then the connection is active and sends.
TEST_F(TowardsABlackHole, AConnectAnsweredLateCompletes) {
  ASSERT_TRUE(cli.Open());
  EXPECT_TRUE(cli.Connecting());
  hole.Open();
  ASSERT_TRUE(rec.WaitCount(ceConnected, 1, 20000));
  ASSERT_TRUE(WaitUntil([&] { return cli.PeerKnown(); }));
  EXPECT_TRUE(cli.Active());
  TFd peer = Accept(hole.Fd());
  ASSERT_TRUE(peer.Valid());
  cli.SendString("late");
  EXPECT_EQ(ReceiveStream(peer.Get(), 4), "late");
}

TEST(TcpClient, DeactivateEndsTheThreadAtOnceAndOpenWorksAgain) {
  TPeer listener = TPeer::TcpListener();
  TRecorder rec;
  TClient cli("127.0.0.1", std::to_string(listener.Port()));
  rec.Watch(cli);
  for (int round = 1; round <= 10; ++round) {
    ASSERT_TRUE(cli.Open());
    TPeer p = listener.Accept();
    ASSERT_TRUE(WaitUntil([&] { return cli.Active(); }));
    cli.Deactivate();
    EXPECT_FALSE(cli.Active());
    EXPECT_EQ(p.Recv(), "<eof>");
  }
  ASSERT_TRUE(rec.WaitCount(ceDisconnected, 10, 4000));
  EXPECT_EQ(rec.Count(ceError), 0);  // our own close is no error
}

TEST(UdpClient, SendsToItsDestinationWhoeverElseWrites) {
  TPeer peer = TPeer::Udp(), stranger = TPeer::Udp();
  TRecorder rec;
  auto cli = TClient::CreateUdp("127.0.0.1", std::to_string(peer.Port()));
  EXPECT_TRUE(cli->StopOnError());
  rec.Watch(*cli);
  ASSERT_TRUE(cli->Open());
  EXPECT_EQ(rec.Events()[0].Ev, ceConnected);
  EXPECT_EQ(rec.Events()[0].Port, peer.Port());
  EXPECT_TRUE(cli->PeerKnown());  // may send before anything came back

  cli->SendString("a");
  EXPECT_EQ(peer.Recv(), "a");
  int from = 0;
  ASSERT_TRUE(peer.SendTo(cli->GetLocalPort(), "answer"));
  ASSERT_TRUE(rec.WaitData(1));
  EXPECT_EQ(rec.Data()[0].Port, peer.Port());

  ASSERT_TRUE(stranger.SendTo(cli->GetLocalPort(), "hijack"));
  ASSERT_TRUE(rec.WaitData(2));
  EXPECT_EQ(rec.Data()[1].Port, stranger.Port());
  cli->SendString("b");
  EXPECT_EQ(peer.Recv(2000, &from), "b");
  EXPECT_EQ(stranger.Recv(200), "");
}

TEST(UdpClient, UnresolvableHostFailsToOpen) {
  TRecorder rec;
  auto cli = TClient::CreateUdp("no-such-host.invalid", "5000");
  rec.Watch(*cli);
  EXPECT_FALSE(cli->Open());
  EXPECT_FALSE(cli->Active());
  ASSERT_EQ(rec.Events().size(), 1u);
  EXPECT_EQ(rec.Events()[0].Ev, ceError);
  EXPECT_EQ(rec.Events()[0].Id, -1);
  EXPECT_EQ(cli->LastErrorCode(), kSockErrHostNotFound);
  EXPECT_EQ(cli->FailedStep(), "connect to no-such-host.invalid:5000");
}

TEST(Client, StopOnErrorChangesOnUdpOnly) {
  TClient tcp("127.0.0.1", "1");
  tcp.SetStopOnError(false);
  EXPECT_TRUE(tcp.StopOnError());
  auto udp = TClient::CreateUdp("127.0.0.1", "1");
  udp->SetStopOnError(false);
  EXPECT_FALSE(udp->StopOnError());
}

TEST(Client, ErrorEscapingTheDataCallbackClosesWithoutDisconnectEvent) {
  TPeer peer = TPeer::Udp();
  TRecorder rec;
  rec.SetOnData([](TConnection*, const std::string&, int32_t) { throw std::runtime_error("owner bug"); });
  auto cli = TClient::CreateUdp("127.0.0.1", std::to_string(peer.Port()));
  rec.Watch(*cli);
  ASSERT_TRUE(cli->Open());
  cli->SendString("hello");  // the first datagram gives the client its port
  ASSERT_EQ(peer.Recv(), "hello");
  ASSERT_TRUE(peer.SendTo(cli->GetLocalPort(), "boom"));
  ASSERT_TRUE(WaitUntil([&] { return !cli->Active(); }));
  ASSERT_TRUE(ThreadsGone());
  EXPECT_EQ(rec.Count(ceDisconnected), 0);
  EXPECT_FALSE(cli->PeerKnown());
}

// A multicast client bound to 127.0.0.1 joins and sends on the loopback
// interface only.
TEST(UdpClient, MulticastClientSendsToTheGroup) {
  const std::string group = "239.255.42.9";
  const int port = FreePort(SOCK_DGRAM);
  // A plain receiver of the group's port on every address.
  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);

  TRecorder rec;
  auto cli = TClient::CreateUdp("198.51.100.1", std::to_string(port));  // Host plays no part
  cli->SetBind(true);
  cli->SetBindIp("127.0.0.1");
  cli->SetMcast(true);
  cli->SetMcastIp(group);
  rec.Watch(*cli);
  if (!cli->Open()) {
    ::close(rx);
    GTEST_SKIP() << "this machine refuses the group on the loopback interface: " << cli->LastErrorText();
  }
  EXPECT_EQ(rec.Events()[0].Ev, ceConnected);
  EXPECT_EQ(rec.Events()[0].Ip, 0xEFFF2A09u);
  cli->SendString("to the group");
  pollfd p{rx, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[64] = {};
  EXPECT_EQ(::recv(rx, buf, sizeof buf, 0), 12);
  EXPECT_STREQ(buf, "to the group");
  cli->Deactivate();  // leaves the group
  ::close(rx);
}

TEST(Connection, EventTextsAndTableSizes) {
  const std::pair<TConnectionEvent, const char*> texts[] = {
      {ceConnected, "Connected"},        {ceDisconnected, "Disconnected"},
      {ceError, "Error"},                {ceJoined, "Client joined"},
      {ceLeft, "Socket closed"},         {ceListening, "Listening"},
      {ceNewSocket, "Opened new socket"}, {ceAuthOK, "Authentication OK"},
      {ceAuthFail, "Authentication Failed"}, {ceDebug, "Debug event"},
      {ceExitCode, "Exit code"},         {static_cast<TConnectionEvent>(11), "Unknown event"}};
  for (const auto& [ev, text] : texts) EXPECT_EQ(TConnection::EventToText(ev), text);

  const std::pair<int32_t, int64_t> sizes[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {100000, 131072}, {-5, -8}};
  for (const auto& [n, want] : sizes) EXPECT_EQ(RoundUpPow2(n), want) << n;
}

}  // namespace
