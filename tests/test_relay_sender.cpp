// Senders and their send thread against real loopback peers: passes of at
// most 10 blocks, the counting rules, the traffic line, reconnecting, the
// answer path and the lifetime of a sender whose thread is busy.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/datadefs_common.h"
#include "net/nxNetwork.h"
#include "relay/cl_sender.h"
#include "relay/ip_endpoint.h"
#include "relay/pacing.h"
#include "relay/sender_queue.h"
#include "relay/sender_thread.h"
#include "support/loopback.h"
#include "support/wait.h"
#include "test_relay_support.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

class Sender : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogQueue();
    std::lock_guard<std::mutex> g(GlobalLock);
    SentMsgCnt = SentMsgData = 0;
  }
  void TearDown() override {
    EXPECT_TRUE(TWorkerThread::WaitForAll(15000));
    LogQueue.Clear();
  }

  // Queues blocks as the receive path does: under GlobalLock.
  static void Queue(TIpDataList& q, const std::vector<std::string>& blocks, TDateTime time = Now()) {
    std::lock_guard<std::mutex> g(GlobalLock);
    for (const auto& b : blocks) QueueBlock(q, NewIpData(b.data(), b.size(), time));
  }

  // The traffic lines logged since the last call; the endpoints' status
  // lines are left out.
  static std::vector<std::string> Lines() {
    std::vector<std::string> out;
    PLogData l;
    while (LogQueue.PopFront(l))
      if (StartsWithTrafficTime(l->Msg)) out.push_back(l->Msg);
    return out;
  }

  // A sender's UDP/TCP endpoint as configured, without a send thread of its own.
  static std::shared_ptr<TIpEndpoint> Endpoint(const TConfigData& c) {
    TEndpointContext ctx;
    ctx.Config = c;
    return std::make_shared<TIpEndpoint>(ctx, TEndpointRole::Sender);
  }

  // An open UDP client towards port, able to send.
  static std::shared_ptr<TIpEndpoint> UdpClient(int port) {
    auto c = Endpoint(RelayConfig(protUdp, false, port));
    c->Open();
    EXPECT_TRUE(c->IsOpen());
    EXPECT_TRUE(WaitUntil([&] { return c->Connection()->PeerKnown(); }));
    return c;
  }

  static std::shared_ptr<TSenderThread> Thread(const std::shared_ptr<TSenderStats>& stats,
                                               std::weak_ptr<TDeliveringEndpoint> endpoint, const TConfigData& c,
                                               const PIpDataList& q) {
    return TWorkerThread::Make<TSenderThread>(stats, endpoint, c, q, 3);
  }
};

TEST_F(Sender, PassesTakeAtMostTenBlocksOldestFirst) {
  TFd peer = UdpSocket();
  const int port = LocalPort(peer.Get());
  auto client = UdpClient(port);
  auto stats = std::make_shared<TSenderStats>();
  auto q = std::make_shared<TIpDataList>();
  std::vector<std::string> blocks;
  for (int i = 0; i < 25; ++i) blocks.push_back("b" + std::to_string(100 + i));
  Queue(*q, blocks);
  auto t = Thread(stats, client, RelayConfig(protUdp, false, port), q);

  size_t next = 0;
  for (size_t expectLeft : {15u, 5u, 0u}) {
    const int sent = t->Pass();
    EXPECT_EQ(q->Count(), expectLeft);
    EXPECT_EQ(static_cast<size_t>(sent), (next == 20 ? 5u : 10u));
    for (int i = 0; i < sent; ++i) EXPECT_EQ(Receive(peer.Get()), blocks[next++]);
  }
  std::lock_guard<std::mutex> g(GlobalLock);
  EXPECT_EQ(SentMsgCnt, 25);
  EXPECT_EQ(SentMsgData, 100);
  EXPECT_EQ(stats->MsgCnt, 25);
  EXPECT_EQ(stats->MsgData, 100);
}

TEST_F(Sender, TrafficLineCarriesTheQueueTimeInHexOrRaw) {
  TFd peer = UdpSocket();
  const int port = LocalPort(peer.Get());
  auto client = UdpClient(port);
  const TDateTime queued = EncodeDateTime(TDateParts{2024, 1, 2, 12, 34, 56, 789});
  for (bool hex : {true, false}) {
    TConfigData c = RelayConfig(protUdp, false, port);
    c.bLogHex = hex;
    auto q = std::make_shared<TIpDataList>();
    Queue(*q, {std::string("A\tB", 3)}, queued);
    Lines();
    Thread(std::make_shared<TSenderStats>(), client, c, q)->Pass();
    EXPECT_EQ(Lines(), std::vector<std::string>{std::string("12:34:56,789 >> out_3 [3] : ") +
                                                (hex ? "410942" : "A\tB")});
  }
}

TEST_F(Sender, EmptyBlockIsDroppedUncounted) {
  TFd peer = UdpSocket();
  auto client = UdpClient(LocalPort(peer.Get()));
  auto stats = std::make_shared<TSenderStats>();
  auto q = std::make_shared<TIpDataList>();
  Queue(*q, {"", "x"});
  Thread(stats, client, RelayConfig(protUdp, false, 0), q)->Pass();
  EXPECT_EQ(q->Count(), 0u);
  EXPECT_EQ(Receive(peer.Get()), "x");
  EXPECT_EQ(Lines().size(), 1u);
  std::lock_guard<std::mutex> g(GlobalLock);
  EXPECT_EQ(stats->MsgCnt, 1);
  EXPECT_EQ(stats->MsgData, 1);
}

// A closed endpoint takes no block: it waits, its bytes not counted, and
// the thread ends so that the sender's next opening starts a new one.
TEST_F(Sender, AClosedEndpointTakesNoBlock) {
  TFd listener = TcpListener();
  auto client = Endpoint(RelayConfig(protTcp, false, LocalPort(listener.Get())));
  client->Open();
  ASSERT_TRUE(WaitUntil([&] { return client->IsOpen(); }));
  TFd accepted = Accept(listener.Get());
  accepted.Reset();  // the peer goes away
  ASSERT_TRUE(WaitUntil([&] { return !client->IsOpen(); }));

  auto stats = std::make_shared<TSenderStats>();
  stats->LastSend = 1.0;
  auto q = std::make_shared<TIpDataList>();
  Queue(*q, {"abcd"});
  Lines();
  EXPECT_EQ(Thread(stats, client, RelayConfig(protTcp, false, 0), q)->Pass(), -1);
  EXPECT_EQ(q->Count(), 1u);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(stats->Health.Now(client->IsOpen(), true, MonotonicMs()), TSenderState::Down);
  std::lock_guard<std::mutex> g(GlobalLock);
  EXPECT_EQ(SentMsgData, 0);
  EXPECT_EQ(stats->MsgData, 0);
  EXPECT_EQ(stats->MsgCnt, 0);
  EXPECT_EQ(stats->NotDelivered, 0);
  EXPECT_EQ(stats->LastSend, 1.0);
}

// A client's write that fails (the peer stops reading: the 1 s bound)
// closes the connection and puts the block back whole, for the next
// connection: its bytes count as taken, nothing else; the sender is down.
TEST_F(Sender, AFailedWritePutsTheBlockBack) {
  TFd listener = TcpListener();
  const int small = 4096;  // the accepted socket's too, without growing
  setsockopt(listener.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto client = Endpoint(RelayConfig(protTcp, false, LocalPort(listener.Get())));
  client->Open();
  ASSERT_TRUE(WaitUntil([&] { return client->IsOpen(); }));
  TFd accepted = Accept(listener.Get());  // never read
  auto stats = std::make_shared<TSenderStats>();
  auto q = std::make_shared<TIpDataList>();
  const std::string big(16u << 20, 'x');  // beyond what the two sockets buffer
  Queue(*q, {big, "next"});
  Lines();
  EXPECT_EQ(Thread(stats, client, RelayConfig(protTcp, false, 0), q)->Pass(), -1);
  EXPECT_FALSE(client->IsOpen());
  EXPECT_EQ(q->Count(), 2u);
  EXPECT_EQ(stats->InFlight.load(), 0);
  EXPECT_EQ(stats->Health.Now(true, true, MonotonicMs()), TSenderState::Down);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(stats->NotDeliveredToTell.exchange(0), 0u);
  std::lock_guard<std::mutex> g(GlobalLock);
  EXPECT_EQ(stats->NotDelivered, 0);
  EXPECT_EQ(stats->MsgCnt, 0);
  EXPECT_EQ(stats->MsgData, static_cast<int64_t>(big.size()));
}

// A UDP server that has heard from nobody has no one to send to; no error
// is recorded, so the block counts as sent.
TEST_F(Sender, UdpServerWithoutPeerCountsAsSent) {
  auto server = Endpoint(RelayConfig(protUdp, true, FreePort()));
  server->Open();
  ASSERT_TRUE(server->IsOpen());
  auto stats = std::make_shared<TSenderStats>();
  auto q = std::make_shared<TIpDataList>();
  Queue(*q, {"ab"});
  Thread(stats, server, RelayConfig(protUdp, true, 0), q)->Pass();
  std::lock_guard<std::mutex> g(GlobalLock);
  EXPECT_EQ(stats->MsgCnt, 1);
}

TEST_F(Sender, ThreadOfAReleasedEndpointEnds) {
  auto client = Endpoint(RelayConfig(protTcp, false, 1));
  auto q = std::make_shared<TIpDataList>();
  Queue(*q, {"ab"});
  auto t = Thread(std::make_shared<TSenderStats>(), client, RelayConfig(protTcp, false, 0), q);
  client.reset();
  EXPECT_EQ(t->Pass(), -1);
  EXPECT_EQ(q->Count(), 1u);  // left for nobody, but not lost by a send
}

TEST_F(Sender, AnIdleThreadEndsAsSoonAsItIsToldTo) {
  TFd peer = UdpSocket();
  auto client = UdpClient(LocalPort(peer.Get()));
  auto q = std::make_shared<TIpDataList>();
  auto t = Thread(std::make_shared<TSenderStats>(), client, RelayConfig(protUdp, false, 0), q);
  ASSERT_TRUE(t->Start());
  Queue(*q, {"ab"});
  ASSERT_EQ(Receive(peer.Get()), "ab");
  // It waits on its queue without a time-out: only Terminate wakes it.
  ASSERT_TRUE(WaitUntil([&] { return q->Waiters() == 1; }));
  t->Terminate();
  EXPECT_TRUE(t->WaitFor(10000));
}

// While a delivery waits on its peer, the thread holds no lock that the
// receive path, the control server or another sender needs: blocks are
// queued and counted, another sender delivers, and the waiting sender's
// blocks go out in order once its peer takes them.
TEST_F(Sender, ADeliveryThatWaitsHoldsUpNobodyElse) {
  auto slow = std::make_shared<TGateEndpoint>();
  auto slowQueue = std::make_shared<TIpDataList>();
  auto slowStats = std::make_shared<TSenderStats>();
  auto slowThread = Thread(slowStats, slow, RelayConfig(protHttp, false, 0), slowQueue);
  TFd peer = UdpSocket();
  auto fast = UdpClient(LocalPort(peer.Get()));
  auto fastQueue = std::make_shared<TIpDataList>();
  auto fastThread = Thread(std::make_shared<TSenderStats>(), fast, RelayConfig(protUdp, false, 0), fastQueue);
  ASSERT_TRUE(slowThread->Start());
  ASSERT_TRUE(fastThread->Start());

  Queue(*slowQueue, {"s1", "s2", "s3"});
  ASSERT_TRUE(WaitUntil([&] { return slow->Waiting() == 1; }));
  // The receive path's part: GlobalLock and the slow sender's queue.
  Queue(*slowQueue, {"s4"});
  Queue(*fastQueue, {"f1", "f2"});
  EXPECT_EQ(Receive(peer.Get(), 10000), "f1");
  EXPECT_EQ(Receive(peer.Get(), 10000), "f2");
  {
    // The control server's part: the counters, while the delivery waits.
    std::lock_guard<std::mutex> g(GlobalLock);
    EXPECT_EQ(slowStats->MsgCnt, 0);
    EXPECT_EQ(slowStats->MsgData, 2);  // taken, and counted before the attempt
  }
  EXPECT_EQ(slowQueue->Count(), 3u);
  EXPECT_EQ(slow->Waiting(), 1);

  slow->OpenGate();
  ASSERT_TRUE(WaitUntil([&] { return slow->Delivered().size() == 4; }));
  EXPECT_EQ(slow->Delivered(), (std::vector<std::string>{"s1", "s2", "s3", "s4"}));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(GlobalLock);
    return slowStats->MsgCnt == 4 && slowStats->MsgData == 8;
  }));
  slowThread->Terminate();
  fastThread->Terminate();
}

// The shutdown's count of the blocks still to deliver never misses one that
// a send thread is just taking: it sees the block waiting or in flight.
TEST_F(Sender, ABlockBeingTakenIsAlwaysCountedAsUndelivered) {
  auto gate = std::make_shared<TGateEndpoint>();
  auto q = std::make_shared<TIpDataList>();
  auto stats = std::make_shared<TSenderStats>();
  std::atomic<long> counted{-1};
  std::thread counter;
  stats->OnTakenForTests = [&] {
    // Counted from another thread while the block is between the queue and
    // its in-flight mark; a count that ignored GlobalLock would come at once.
    counter = std::thread([&] { counted = static_cast<long>(Undelivered(*q, *stats)); });
    WaitUntil([&] { return counted >= 0; }, 200);
  };
  auto t = Thread(stats, gate, RelayConfig(protHttp, false, 0), q);
  Queue(*q, {"x"});
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(WaitUntil([&] { return gate->Waiting() == 1; }));
  counter.join();
  EXPECT_EQ(counted, 1);  // in flight, at the gate
  EXPECT_EQ(Undelivered(*q, *stats), 1u);
  gate->OpenGate();
  EXPECT_TRUE(WaitUntil([&] { return Undelivered(*q, *stats) == 0; }));
  t->Terminate();
}

// Two threads of one sender (one replacing the other) never deliver at the
// same time, so the sender's blocks keep their order on its stream.
TEST_F(Sender, ThreadsOfOneSenderTakeTurnsByPass) {
  auto gate = std::make_shared<TGateEndpoint>();
  auto q = std::make_shared<TIpDataList>();
  auto stats = std::make_shared<TSenderStats>();
  auto first = Thread(stats, gate, RelayConfig(protHttp, false, 0), q);
  auto second = Thread(stats, gate, RelayConfig(protHttp, false, 0), q);
  ASSERT_TRUE(first->Start());
  Queue(*q, {"a", "b", "c"});
  ASSERT_TRUE(WaitUntil([&] { return gate->Waiting() == 1; }));
  first->Terminate();  // replaced while it delivers
  ASSERT_TRUE(second->Start());
  // Time enough for the second to reach the gate, were it allowed to.
  WaitUntil([&] { return gate->Waiting() > 1; }, 500);
  EXPECT_EQ(gate->Waiting(), 1);
  EXPECT_EQ(q->Count(), 2u);
  gate->OpenGate();
  ASSERT_TRUE(WaitUntil([&] { return gate->Delivered().size() == 3; }));
  EXPECT_EQ(gate->Delivered(), (std::vector<std::string>{"a", "b", "c"}));
  second->Terminate();
}

// The spacing that a peer sees: at least 1 ms after each block, and at least
// 1 ms and 10 ms between the last block of one pass and the first of the
// next, also when the first comes from a thread that replaced another.
TEST_F(Sender, PausesHoldAcrossAThreadReplacement) {
  TFd peer = StampedUdpSocket();
  const int port = LocalPort(peer.Get());
  auto client = UdpClient(port);
  auto stats = std::make_shared<TSenderStats>();
  auto q = std::make_shared<TIpDataList>();
  const std::vector<TStamped> got = AcrossAReplacement(
      peer.Get(), [&] { return Thread(stats, client, RelayConfig(protUdp, false, port), q); },
      [&](const std::vector<std::string>& blocks) { Queue(*q, blocks); });
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[9].Data, "a9");
  EXPECT_EQ(got[10].Data, "b0");
  EXPECT_GE(ShortestGapMs(got), 1 - kStampJitterMs);
  EXPECT_GE(GapMs(got[9], got[10]), 11 - kStampJitterMs);
}

TEST_F(Sender, UdpClientSenderDeliversAndPassesAnswersBack) {
  TFd peer = UdpSocket();
  const int port = LocalPort(peer.Get());
  TThreadList<PIpData> returns;
  auto q = std::make_shared<TIpDataList>();
  auto s = TProxySender::Create(0, RelayConfig(protUdp, false, port), q, returns);
  EXPECT_TRUE(s->Open());
  EXPECT_TRUE(WaitUntil([] { return LogHasLine("SENDER_0: Connected"); }));
  Queue(*q, {"one", "two"});
  int from = 0;
  EXPECT_EQ(Receive(peer.Get(), 10000, &from), "one");
  EXPECT_EQ(Receive(peer.Get()), "two");
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(GlobalLock);
    return s->MsgCnt() == 2;
  }));
  SendTo(peer.Get(), from, std::string("\x01\x02\xff", 3));
  ASSERT_TRUE(WaitUntil([&] { return returns.Count() == 1; }));
  PIpData answer;
  ASSERT_TRUE(returns.PopFront(answer));
  EXPECT_EQ(answer->Data, std::string("\x01\x02\xff", 3));
  EXPECT_TRUE(WaitUntil([] { return LogHasLine(" << inc [3] : 0102FF"); }));
  // Open on a connected sender with a running thread changes nothing.
  EXPECT_TRUE(s->Open());
  Queue(*q, {"three"});
  EXPECT_EQ(Receive(peer.Get()), "three");
}

TEST_F(Sender, TcpClientSenderWaitsForItsPeerAndReconnects) {
  const int port = FreePort(SOCK_STREAM);
  TThreadList<PIpData> returns;
  auto q = std::make_shared<TIpDataList>();
  auto s = TProxySender::Create(0, RelayConfig(protTcp, false, port), q, returns);
  s->Open();  // nobody listens: the blocks wait
  const std::string refused = "SENDER_0: connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused; stays closed";
  EXPECT_TRUE(ServeMainUntil([&] { return LogHasLine(refused); }));
  Queue(*q, {"w1;", "w2;"});

  TFd listener = TcpListener(port);
  ASSERT_GE(listener.Get(), 0);
  s->Open();
  TFd conn = Accept(listener.Get());
  ASSERT_TRUE(ServeMainUntil([&] { return WaitReadable(conn.Get(), 0); }));
  EXPECT_EQ(ReceiveStream(conn.Get(), 6), "w1;w2;");
  EXPECT_TRUE(LogHasLine("SENDER_0: opened after all"));

  conn.Reset();  // the peer drops the connection
  EXPECT_TRUE(WaitUntil([] { return LogHasLine("SENDER_0: Disconnected"); }));
  s->Open();
  conn = Accept(listener.Get());
  ASSERT_GE(conn.Get(), 0);
  ASSERT_TRUE(ServeMainUntil([&] {
    std::lock_guard<std::mutex> g(GlobalLock);
    return s->IsOpen();
  }));
  Queue(*q, {"again"});
  ASSERT_TRUE(ServeMainUntil([&] { return WaitReadable(conn.Get(), 0); }));
  EXPECT_EQ(ReceiveStream(conn.Get(), 5), "again");
}

// A connect to a peer that does not answer: the sender is not open and not
// up, its worker is not made, the check starts no second connect; when the
// peer answers, the connect's end starts the worker at once.
TEST_F(Sender, TheWorkerStartsWhenTheConnectCompletesAndNotBefore) {
  TBlackHole hole;
  ASSERT_TRUE(hole.Ok());
  TThreadList<PIpData> returns;
  auto q = std::make_shared<TIpDataList>();
  auto s = TProxySender::Create(0, RelayConfig(protTcp, false, hole.Port()), q, returns);
  const int64_t start = MonotonicMs();
  s->Open();
  for (int check = 0; check < 3; ++check) s->Open();  // as the 5 s check would
  EXPECT_LT(MonotonicMs() - start, 2000);
  {
    std::lock_guard<std::mutex> g(GlobalLock);
    EXPECT_FALSE(s->IsOpen());
    EXPECT_FALSE(s->IsUp());
  }
  Queue(*q, {"first"});
  MainQueue().CheckSynchronize(50);
  EXPECT_EQ(q->Count(), 1u);  // nobody took it

  hole.Open();
  TFd conn = Accept(hole.Fd(), 20000);
  ASSERT_TRUE(conn.Valid());
  ASSERT_TRUE(ServeMainUntil([&] { return WaitReadable(conn.Get(), 0); })) << ::testing::PrintToString(Lines());
  EXPECT_EQ(ReceiveStream(conn.Get(), 5), "first");
  EXPECT_TRUE(LogHasLine("SENDER_0: Connected"));
  // One connect only: no second connection waits.
  EXPECT_FALSE(Accept(hole.Fd(), 200).Valid());
}

TEST_F(Sender, AnswerListKeepsTheNewest1001) {
  TThreadList<PIpData> returns;
  for (int i = 0; i < 1002; ++i) {
    const std::string a = std::to_string(i);
    DataReceivedBack(returns, a.data(), static_cast<int32_t>(a.size()));
  }
  EXPECT_EQ(returns.Count(), 1001u);
  EXPECT_EQ(returns.TakeDropped(), 1u);  // counted for the main loop's report
  PIpData first;
  ASSERT_TRUE(returns.PopFront(first));
  EXPECT_EQ(first->Data, "1");
}

// Freeing a sender while its thread sends and its peer answers: the thread
// and the connection's threads end, and nothing uses the freed sender.
TEST_F(Sender, FreedWhileBusy) {
  TFd peer = UdpSocket();
  const int port = LocalPort(peer.Get());
  TThreadList<PIpData> returns;
  auto q = std::make_shared<TIpDataList>();
  auto s = TProxySender::Create(0, RelayConfig(protUdp, false, port), q, returns);
  s->Open();
  std::vector<std::string> blocks(100, "data");
  Queue(*q, blocks);
  int from = 0;
  ASSERT_EQ(Receive(peer.Get(), 10000, &from), "data");
  for (int i = 0; i < 20; ++i) SendTo(peer.Get(), from, "answer");
  s.reset();
  EXPECT_TRUE(TWorkerThread::WaitForAll(15000));
}

}  // namespace
