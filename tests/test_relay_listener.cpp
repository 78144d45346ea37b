// Receivers against real loopback peers: opening and reopening, the receive
// path from the endpoint, the write-back of answers, the keep-alive, and
// closing while traffic flows.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/datadefs_common.h"
#include "net/nxNetwork.h"
#include "relay/cl_listener.h"
#include "relay/cl_sender.h"
#include "relay/endpoint_factory.h"
#include "relay/ip_endpoint.h"
#include "relay/listener_thread.h"
#include "relay/pacing.h"
#include "support/loopback.h"
#include "support/wait.h"
#include "test_relay_support.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogQueue();
    auto e = std::make_unique<TSenderEntry>();
    InitConfigData(e->Config);
    e->Queue = std::make_shared<TIpDataList>();
    senders.push_back(std::move(e));
  }
  // The threads hold the lists by reference, as they hold the process-wide
  // ones; every thread must have ended before the fixture goes.
  void TearDown() override {
    EXPECT_TRUE(TWorkerThread::WaitForAll(15000));
    LogQueue.Clear();
  }

  std::shared_ptr<TProxyListener> Make(const TConfigData& c) {
    return TProxyListener::Create(0, c, senders, returns, ipcMsgs);
  }

  // Blocks queued for the one sender so far.
  size_t Queued() {
    std::lock_guard<std::mutex> g(GlobalLock);
    return senders[0]->Queue->Count();
  }
  std::string TakeQueued() {
    std::lock_guard<std::mutex> g(GlobalLock);
    PIpData b;
    return senders[0]->Queue->PopFront(b) ? b->Data : "";
  }

  void Answer(const std::string& bytes, TDateTime time = Now()) {
    returns.AddBounded(NewIpData(bytes.data(), bytes.size(), time), kReturnListBound);
  }

  std::vector<PSenderEntry> senders;
  TThreadList<PIpData> returns;
  TThreadList<PIpcMsg> ipcMsgs;
};

TEST_F(Listener, AnIdleWriteBackThreadEndsAsSoonAsItIsToldTo) {
  TEndpointContext ctx;
  ctx.Config = RelayConfig(protUdp, true, 0);
  auto server = std::make_shared<TIpEndpoint>(ctx, TEndpointRole::Sender);
  server->Open();
  ASSERT_TRUE(server->IsOpen());
  auto t = TWorkerThread::Make<TListenerThread>(0, server, returns);
  ASSERT_TRUE(t->Start());
  // It waits on ReturnList without a time-out: only Terminate wakes it.
  ASSERT_TRUE(WaitUntil([&] { return returns.Waiters() == 1; }));
  t->Terminate();
  EXPECT_TRUE(t->WaitFor(10000));
  server->Close();
}

TEST_F(Listener, UdpServerQueuesBlocksAndWritesAnswersBackToTheLastPeer) {
  const int port = FreePort();
  auto r = Make(RelayConfig(protUdp, true, port));
  EXPECT_TRUE(r->Open());
  EXPECT_TRUE(r->IsActive());
  EXPECT_TRUE(WaitUntil([] { return LogHasLine("RECEIVER_0: Listening"); }));
  EXPECT_FALSE(r->Open());  // open with a running write-back thread: nothing to do

  TFd a = UdpSocket(), b = UdpSocket();
  SendTo(a.Get(), port, "from a");
  ASSERT_TRUE(WaitUntil([&] { return Queued() == 1; }));
  SendTo(b.Get(), port, "from b");
  ASSERT_TRUE(WaitUntil([&] { return Queued() == 2; }));
  EXPECT_EQ(TakeQueued(), "from a");
  EXPECT_EQ(TakeQueued(), "from b");
  {
    std::lock_guard<std::mutex> g(GlobalLock);
    EXPECT_EQ(r->MsgCnt(), 2);
    EXPECT_EQ(r->MsgData(), 12);
  }

  Answer("reply", EncodeDateTime(TDateParts{2024, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(Receive(b.Get()), "reply");  // the peer that spoke last
  EXPECT_TRUE(WaitUntil([] { return LogHasLine("07:08:09,010 >> out_0 [5] : 7265706C79"); }));
  EXPECT_FALSE(WaitReadable(a.Get(), 50));
}

TEST_F(Listener, WriteBackPassDropsEmptyAnswersAndTakesTenAtMost) {
  TEndpointContext ctx;
  ctx.Config = RelayConfig(protUdp, true, FreePort());
  auto server = std::dynamic_pointer_cast<TDeliveringEndpoint>(MakeEndpoint(TEndpointRole::Receiver, ctx));
  server->Open();
  ASSERT_TRUE(server->IsOpen());
  auto t = TWorkerThread::Make<TListenerThread>(0, server, returns);
  Answer("");
  for (int i = 0; i < 12; ++i) Answer("x");
  // No peer yet: the sends do nothing, and no error counts as gone out.
  EXPECT_EQ(t->Pass(), 9);
  EXPECT_EQ(returns.Count(), 3u);
  server.reset();
  EXPECT_EQ(t->Pass(), -1);  // its endpoint is gone
  EXPECT_EQ(returns.Count(), 3u);
}

// The write-back threads of one receiver keep the send pass's spacing, also
// when one replaces another.
TEST_F(Listener, WriteBackPausesHoldAcrossAThreadReplacement) {
  TFd peer = StampedUdpSocket();
  const int port = LocalPort(peer.Get());
  TEndpointContext ctx;
  ctx.Config = RelayConfig(protUdp, false, port);
  auto client = std::make_shared<TIpEndpoint>(ctx, TEndpointRole::Receiver);
  client->Open();
  ASSERT_TRUE(client->IsOpen());
  ASSERT_TRUE(WaitUntil([&] { return client->Connection()->PeerKnown(); }));
  const auto pacer = TListenerThread::MakePacer();
  const std::vector<TStamped> got = AcrossAReplacement(
      peer.Get(), [&] { return TWorkerThread::Make<TListenerThread>(0, client, returns, pacer); },
      [&](const std::vector<std::string>& answers) {
        for (const auto& a : answers) Answer(a);
      });
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[10].Data, "b0");
  EXPECT_GE(ShortestGapMs(got), 1 - kStampJitterMs);
  EXPECT_GE(GapMs(got[9], got[10]), 11 - kStampJitterMs);
  client->Close();
}

// A receiver that takes no answers (as a serial receiver without Duplex)
// beside one that does: the answers reach the other receiver's peer in
// their order, and the first receiver's thread ends without touching them.
TEST_F(Listener, AReceiverThatTakesNoAnswersLeavesThemInTheirOrder) {
  struct TNoAnswers : TGateEndpoint {
    bool TakesBlocks() const override { return false; }
  };
  // Its gate stays shut: were it handed an answer, it would keep it.
  auto none = std::make_shared<TNoAnswers>();
  auto peer = std::make_shared<TGateEndpoint>();
  peer->OpenGate();
  const std::vector<std::string> answers{"a0", "a1", "a2", "a3", "a4"};
  for (const auto& a : answers) Answer(a);
  auto refusing = TWorkerThread::Make<TListenerThread>(0, none, returns);
  ASSERT_TRUE(refusing->Start());
  // It ends at the first answer, or would hold it at its gate.
  ASSERT_TRUE(WaitUntil([&] { return refusing->Finished() || none->Waiting() == 1; }));
  auto taking = TWorkerThread::Make<TListenerThread>(1, peer, returns);
  ASSERT_TRUE(taking->Start());
  EXPECT_TRUE(WaitUntil([&] { return peer->Delivered().size() == answers.size(); }));
  EXPECT_EQ(peer->Delivered(), answers);
  EXPECT_TRUE(refusing->Finished());
  none->OpenGate();
  refusing->Terminate();
  taking->Terminate();
}

// A write-back that waits on a slow peer holds no lock of ReturnList: the
// senders' connection threads go on adding answers meanwhile.
TEST_F(Listener, AWriteBackThatWaitsLetsAnswersIn) {
  auto slow = std::make_shared<TGateEndpoint>();
  auto t = TWorkerThread::Make<TListenerThread>(0, slow, returns);
  ASSERT_TRUE(t->Start());
  Answer("first");
  ASSERT_TRUE(WaitUntil([&] { return slow->Waiting() == 1; }));
  std::thread answerPath([&] {
    for (int i = 0; i < 5; ++i) DataReceivedBack(returns, "more", 4);
  });
  EXPECT_TRUE(WaitUntil([&] { return returns.Count() == 5; }));
  slow->OpenGate();
  answerPath.join();
  EXPECT_TRUE(WaitUntil([&] { return slow->Delivered().size() == 6; }));
  t->Terminate();
}

TEST_F(Listener, TcpServerWritesAnswersToEveryJoinedClient) {
  const int port = FreePort(SOCK_STREAM);
  auto r = Make(RelayConfig(protTcp, true, port));
  r->Open();
  TFd c1 = TcpConnect(port), c2 = TcpConnect(port);
  ASSERT_TRUE(WaitUntil([] {
    auto locked = LogQueue.LockList();
    int joined = 0;
    for (auto& l : locked.Items()) joined += l->Msg == "RECEIVER_0: Client joined";
    return joined == 2;
  }));
  SendAll(c1.Get(), "in");
  ASSERT_TRUE(WaitUntil([&] { return Queued() == 1; }));
  Answer("out");
  EXPECT_EQ(ReceiveStream(c1.Get(), 3), "out");
  EXPECT_EQ(ReceiveStream(c2.Get(), 3), "out");
}

TEST_F(Listener, TcpClientReceiverReconnectsWithANewWriteBackThread) {
  TFd listener = TcpListener();
  const int port = LocalPort(listener.Get());
  auto r = Make(RelayConfig(protTcp, false, port));
  r->Open();
  TFd conn = Accept(listener.Get());
  ASSERT_GE(conn.Get(), 0);
  SendAll(conn.Get(), "hello");
  ASSERT_TRUE(WaitUntil([&] { return Queued() == 1; }));

  conn.Reset();
  ASSERT_TRUE(WaitUntil([&] { return !r->IsActive(); }));
  EXPECT_TRUE(r->Open());
  conn = Accept(listener.Get());
  ASSERT_GE(conn.Get(), 0);
  // The listener accepts before the client's connect has ended on its
  // side; an answer written before that finds no connection and is dropped.
  ASSERT_TRUE(WaitUntil([&] { return r->IsActive(); }));
  Answer("back");
  // The connect's end, posted to the main thread, starts the worker.
  ASSERT_TRUE(ServeMainUntil([&] { return WaitReadable(conn.Get(), 0); }));
  EXPECT_EQ(ReceiveStream(conn.Get(), 4), "back");
}

TEST_F(Listener, KeepAliveOnlyOnAClientWithAPeer) {
  TFd peer = UdpSocket();
  const int port = LocalPort(peer.Get());
  auto client = Make(RelayConfig(protUdp, false, port));
  auto server = Make(RelayConfig(protUdp, true, FreePort()));
  server->Open();
  server->SendKeepAlive();  // nobody to send to; nothing happens
  client->SendKeepAlive();  // not open yet
  EXPECT_FALSE(WaitReadable(peer.Get(), 50));
  client->Open();
  ASSERT_TRUE(client->IsActive());
  ASSERT_TRUE(WaitUntil([&] {
    client->SendKeepAlive();
    return WaitReadable(peer.Get(), 5);
  }));
  EXPECT_EQ(Receive(peer.Get()), "a");
}

TEST_F(Listener, NothingIsHandledAfterCloseAndThePortIsFreed) {
  const int port = FreePort();
  auto r = Make(RelayConfig(protUdp, true, port));
  r->Open();
  TFd a = UdpSocket();
  SendTo(a.Get(), port, "before");
  ASSERT_TRUE(WaitUntil([&] { return Queued() == 1; }));
  r->Close();
  EXPECT_FALSE(r->IsActive());
  EXPECT_FALSE(r->Open());
  r->DataReceived("late", 4);
  EXPECT_EQ(Queued(), 1u);
  TFd again;
  EXPECT_TRUE(WaitUntil([&] {
    again = UdpSocket(port);
    return again.Get() >= 0;
  }));
}

// Clients flood a TCP server receiver while it is closed and freed: every
// thread ends and nothing touches the freed receiver or its endpoint.
TEST_F(Listener, ClosedAndFreedUnderTraffic) {
  const int port = FreePort(SOCK_STREAM);
  auto r = Make(RelayConfig(protTcp, true, port));
  r->Open();
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i)
    clients.emplace_back([&] {
      TFd c = TcpConnect(port);
      while (!stop && c.Get() >= 0) SendAll(c.Get(), "flood");
    });
  for (int i = 0; i < 5; ++i) Answer("ans");
  ASSERT_TRUE(WaitUntil([&] { return Queued() > 50; }));
  r->Close();
  r.reset();
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_TRUE(TWorkerThread::WaitForAll(15000));
}

}  // namespace
