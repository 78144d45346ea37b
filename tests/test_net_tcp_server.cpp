// TTCPServer on 127.0.0.1: several clients, their IDs, events and data,
// "#End#", the full table, targeted and broadcast writes, failed writes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>

#include "test_net_peers.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

using Evs = std::vector<TConnectionEvent>;

// The recorder is attached in SetUp, before any Open, so the first ceListening is captured; the
// server listens on port "0" and Open stores the port it was given for the clients.
class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { rec.Watch(srv); }
  // A void helper, since gtest's fatal assertions only compile in functions returning void; a
  // failure here ends the helper, not the test.
  void Open() {
    ASSERT_TRUE(srv.Open()) << srv.LastErrorText();
    port = srv.GetLocalPort();
  }
  // Connects one more client and waits until the server announced it.
  TPeer Join() {
    // Counting joins before connecting lets the wait target exactly one more, so an earlier join
    // is not mistaken for this one.
    const int before = rec.Count(ceJoined);
    TPeer p = TPeer::TcpTo(port);
    EXPECT_TRUE(p.Ok());
    EXPECT_TRUE(rec.WaitCount(ceJoined, before + 1));
    return p;
  }
  TRecorder rec;
  TTCPServer srv{"0.0.0.0", "0"};
  int port = 0;
};

TEST_F(TcpServerTest, ServesSeveralClientsEachUnderItsOwnId) {
  Open();
  EXPECT_EQ(srv.GetLocalIp(), "127.0.0.1");  // no Bind: loopback only, whatever Host says
  ASSERT_EQ(rec.Events().size(), 1u);
  EXPECT_EQ(rec.Events()[0].Ev, ceListening);
  EXPECT_FALSE(srv.PeerKnown());

  TPeer c1 = Join(), c2 = Join(), c3 = Join();
  EXPECT_EQ(srv.ClientCount(), 3);
  EXPECT_EQ(srv.ClientCapacity(), 4);
  EXPECT_TRUE(srv.PeerKnown());
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(rec.EventsOf(id), (Evs{ceNewSocket, ceJoined})) << id;
  // Each client's events carry its own address and port.
  const int ports[] = {0, c1.Port(), c2.Port(), c3.Port()};
  for (const auto& e : rec.Events()) {
    if (e.Ev != ceNewSocket) continue;
    EXPECT_EQ(e.Ip, kLoopback);
    EXPECT_EQ(e.Port, ports[e.Id]);
  }

  ASSERT_TRUE(c1.Send("from one"));
  ASSERT_TRUE(c3.Send("from three"));
  // 8 and 10 are the lengths of the two texts; the wait goes by length because TCP may deliver the
  // bytes in several parts.
  ASSERT_TRUE(WaitUntil([&] { return rec.Stream(1).size() == 8 && rec.Stream(3).size() == 10; }));
  EXPECT_EQ(rec.Stream(1), "from one");
  EXPECT_EQ(rec.Stream(3), "from three");
  for (const auto& d : rec.Data()) {
    EXPECT_EQ(d.Ip, kLoopback);
    EXPECT_EQ(d.Port, d.Id == 1 ? c1.Port() : c3.Port());
  }

  // ID 2 targets one client and -1 every client, so c2 reads its own text followed by the
  // broadcast: 9 + 4 = 13 bytes.
  srv.SendString(2, "only two;");
  srv.SendString(-1, "all;");
  EXPECT_EQ(srv.LastErrorCode(), 0);
  EXPECT_EQ(c1.RecvBytes(4), "all;");
  EXPECT_EQ(c2.RecvBytes(13), "only two;all;");
  EXPECT_EQ(c3.RecvBytes(4), "all;");
  srv.SendString(7, "nobody");  // no such client: no write

  // Client 1 leaves slot 0, client 3 moves there from slot 2 ...
  c1.Close();
  // ceDisconnected counts ended connections; a close by the client shows in its events as ceError
  // followed by ceLeft.
  ASSERT_TRUE(rec.WaitCount(ceDisconnected, 1));
  EXPECT_EQ(rec.EventsOf(1), (Evs{ceNewSocket, ceJoined, ceError, ceLeft}));
  EXPECT_EQ(srv.ClientCount(), 2);
  EXPECT_EQ(srv.ClientCapacity(), 2);
  // ... and when it leaves too, it frees its new slot, not client 2's.
  c3.Close();
  ASSERT_TRUE(rec.WaitCount(ceDisconnected, 2));
  EXPECT_EQ(srv.ClientCount(), 1);
  EXPECT_EQ(srv.ClientCapacity(), 1);
  // Targeting ID 2 still works after the moves: the ID stays with the client, not with the slot.
  srv.SendString(2, "two left");
  EXPECT_EQ(c2.RecvBytes(8), "two left");

  // Closing the server ends every client; IDs start again after reopening.
  srv.Deactivate();
  EXPECT_EQ(c2.Recv(), "<eof>");
  // Two disconnects were counted before; Deactivate adds two more, so 4 are awaited.
  ASSERT_TRUE(rec.WaitCount(ceDisconnected, 4));
  EXPECT_EQ(rec.EventsOf(2), (Evs{ceNewSocket, ceJoined, ceLeft}));  // our own close is no error
  EXPECT_EQ(srv.ClientCount(), 0);
  // The old port number is set again, so reopening has to bind the same port rather than a new
  // one.
  srv.Port = std::to_string(port);
  Open();
  TPeer again = Join();
  // The newest event belongs to the new client, whose ID is 1 again.
  EXPECT_EQ(rec.Events().back().Id, 1);
}

// "#End#" alone ends that client with ceExitCode and reaches no data callback; with "\r\n" after
// it, it is delivered as ordinary data and the client is still served.
TEST_F(TcpServerTest, EndPacketCountsOnlyWhenItArrivesAlone) {
  Open();
  TPeer alone = Join();
  ASSERT_TRUE(alone.Send("#End#"));
  ASSERT_TRUE(rec.WaitCount(ceDisconnected, 1));
  EXPECT_EQ(rec.EventsOf(1), (Evs{ceNewSocket, ceJoined, ceExitCode, ceLeft}));
  EXPECT_EQ(alone.Recv(), "<eof>");
  EXPECT_TRUE(rec.Data().empty());
  EXPECT_EQ(srv.ClientCount(), 0);
  // With the last client gone, capacity returns to 0 and no peer is known.
  EXPECT_EQ(srv.ClientCapacity(), 0);
  EXPECT_FALSE(srv.PeerKnown());

  TPeer more = Join();
  ASSERT_TRUE(more.Send("#End#\r\n"));
  ASSERT_TRUE(rec.WaitData(1));
  EXPECT_EQ(rec.Stream(2), "#End#\r\n");
  EXPECT_EQ(srv.ClientCount(), 1);
  srv.SendString(2, "still served");
  EXPECT_EQ(more.RecvBytes(12), "still served");
}

TEST_F(TcpServerTest, FullTableClosesNewConnectionsUntilASlotFrees) {
  // MaxClients is set before Open, where the limit is expected to take effect.
  srv.MaxClients = 2;
  Open();
  TPeer c1 = Join(), c2 = Join();
  TPeer c3 = TPeer::TcpTo(port);
  ASSERT_TRUE(c3.Ok());
  EXPECT_EQ(c3.Recv(), "<eof>");  // accepted and closed at once, never served
  EXPECT_EQ(rec.Count(ceNewSocket), 2);
  EXPECT_EQ(srv.ClientCount(), 2);

  c1.Close();
  ASSERT_TRUE(WaitUntil([&] { return srv.ClientCount() == 1; }));
  TPeer c4 = Join();
  // c4 gets ID 3: the rejected connection was given none.
  EXPECT_EQ(rec.EventsOf(3), (Evs{ceNewSocket, ceJoined}));
  EXPECT_EQ(srv.ClientCount(), 2);
}

// Holds one client's thread inside the data callback until released.
struct TGate {
  // entered is set by client 2's thread, open by the test thread; both change under m, and cv
  // wakes the other side each way.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, open = false;
};

TEST_F(TcpServerTest, FailedWriteDropsThatClientOnlyAndEveryOtherGetsOneCopy) {
  TGate gate;
  rec.SetOnData([&](TConnection*, const std::string&, int32_t id) {
    // Only client 2's thread is held; every other client's data returns at once.
    if (id != 2) return;
    std::unique_lock<std::mutex> lk(gate.m);
    gate.entered = true;
    gate.cv.notify_all();
    // wait releases m while it sleeps, so the test thread can take m to set open.
    gate.cv.wait(lk, [&] { return gate.open; });
  });
  Open();
  TPeer c1 = Join(), c2 = Join(), c3 = Join();
  // Client 2's thread sits in the callback, so the write meets the reset first.
  ASSERT_TRUE(c2.Send("x"));
  {
    std::unique_lock<std::mutex> lk(gate.m);
    // The reset happens only once client 2's thread is inside the callback, so that thread cannot
    // notice it before a write does.
    ASSERT_TRUE(gate.cv.wait_for(lk, std::chrono::seconds(10), [&] { return gate.entered; }));
  }
  c2.Reset();
  std::string sent;
  // Each round broadcasts "a;" and appends it to sent until a write to client 2 fails; c1 and c3
  // receive every round, so sent is exactly what they must read.
  ASSERT_TRUE(WaitUntil([&] {
    sent += "a;";
    srv.SendString(-1, "a;");
    return rec.Count(ceError) == 1;
  }));
  const auto err = rec.Events().back();
  EXPECT_EQ(err.Ev, ceError);
  EXPECT_EQ(err.Id, 2);
  EXPECT_EQ(srv.ClientCount(), 2);  // dropped at once
  srv.SendString(-1, "end");
  sent += "end";
  EXPECT_EQ(srv.LastErrorCode(), 0);
  // Reading exactly sent.size() bytes and comparing shows each broadcast reached the others once,
  // neither repeated nor lost.
  EXPECT_EQ(c1.RecvBytes(sent.size()), sent);
  EXPECT_EQ(c3.RecvBytes(sent.size()), sent);

  {
    std::lock_guard<std::mutex> g(gate.m);
    gate.open = true;
  }
  gate.cv.notify_all();
  // Released from the callback, client 2's thread ends and records ceLeft last.
  ASSERT_TRUE(WaitUntil([&] { return rec.EventsOf(2).back() == ceLeft; }));
  ASSERT_TRUE(rec.WaitCount(ceDisconnected, 1));
  EXPECT_EQ(srv.ClientCount(), 2);  // the ending thread removed nobody else
  srv.SendString(-1, "!");
  EXPECT_EQ(c1.RecvBytes(1), "!");
  EXPECT_EQ(c3.RecvBytes(1), "!");
}

// An exception from the data callback closes that client and removes it from the table without
// ceLeft, while the server stays active and accepts new clients.
TEST_F(TcpServerTest, ErrorEscapingTheDataCallbackDropsTheSlot) {
  rec.SetOnData([](TConnection*, const std::string&, int32_t) { throw std::runtime_error("owner bug"); });
  Open();
  TPeer c1 = Join();
  ASSERT_TRUE(c1.Send("boom"));
  EXPECT_EQ(c1.Recv(), "<eof>");
  ASSERT_TRUE(WaitUntil([&] { return srv.ClientCount() == 0; }));
  EXPECT_FALSE(srv.PeerKnown());
  EXPECT_EQ(rec.Count(ceLeft), 0);
  EXPECT_TRUE(srv.Active());
  // The throwing callback is removed before the next client joins.
  rec.SetOnData(nullptr);
  TPeer c2 = Join();
  EXPECT_EQ(srv.ClientCount(), 1);
}

TEST(TcpServer, ListenAddressFollowsBindAndAPortInUseFails) {
  {
    // The inner scope destroys this server before the second part starts.
    TTCPServer srv("0.0.0.0", "0");
    srv.SetBind(true);
    ASSERT_TRUE(srv.Open());
    EXPECT_EQ(srv.GetLocalIp(), "0.0.0.0");
  }
  TPeer taken = TPeer::TcpListener();
  TRecorder rec;
  TTCPServer srv("127.0.0.1", std::to_string(taken.Port()));
  rec.Watch(srv);
  EXPECT_FALSE(srv.Open());
  EXPECT_EQ(srv.LastErrorCode(), 98);
  EXPECT_EQ(srv.FailedStep(), "bind to 127.0.0.1:" + std::to_string(taken.Port()));
  ASSERT_EQ(rec.Events().size(), 1u);
  EXPECT_EQ(rec.Events()[0].Ev, ceError);
  taken.Close();
  EXPECT_TRUE(srv.Open());
  EXPECT_EQ(srv.FailedStep(), "");
  EXPECT_EQ(rec.Events().back().Ev, ceListening);
}

}  // namespace
