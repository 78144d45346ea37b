// TUDPServer on 127.0.0.1: events, data, whom it answers, failed writes,
// reopening.
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/net_namespace.h"
#include "test_net_peers.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

class UdpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec.Watch(srv);
    ASSERT_TRUE(srv.Open());
    port = srv.GetLocalPort();
  }
  void TearDown() override {}
  TRecorder rec;
  TUDPServer srv{"0"};
  int port = 0;
};

TEST_F(UdpServerTest, AnswersTheSenderOfTheLatestDatagramOnly) {
  ASSERT_EQ(rec.Events().size(), 1u);
  EXPECT_EQ(rec.Events()[0].Ev, ceListening);
  EXPECT_EQ(rec.Events()[0].Id, -1);
  EXPECT_EQ(srv.Host, "0.0.0.0");
  EXPECT_EQ(srv.GetLocalIp(), "127.0.0.1");

  // Nobody spoke yet: nothing is sent, nothing is raised, the code stays.
  EXPECT_FALSE(srv.PeerKnown());
  srv.SendString("lost");
  EXPECT_EQ(rec.Events().size(), 1u);
  EXPECT_EQ(srv.LastErrorCode(), 0);

  TPeer a = TPeer::Udp(), b = TPeer::Udp();
  ASSERT_TRUE(a.SendTo(port, "hello"));
  ASSERT_TRUE(rec.WaitData(1));
  const auto d = rec.Data()[0];
  EXPECT_EQ(d.Bytes, "hello");
  EXPECT_EQ(d.Id, -1);
  EXPECT_EQ(d.Ip, kLoopback);
  EXPECT_EQ(d.Port, a.Port());
  EXPECT_TRUE(srv.PeerKnown());

  srv.SendString("to-a");
  EXPECT_EQ(a.Recv(), "to-a");

  ASSERT_TRUE(b.SendTo(port, "b"));
  ASSERT_TRUE(rec.WaitData(2));
  srv.SendString("to-b");
  EXPECT_EQ(b.Recv(), "to-b");
  srv.SendString("to-b-again");
  EXPECT_EQ(b.Recv(), "to-b-again");
  // a got nothing since b spoke: its next datagram is one sent to it later.
  ASSERT_TRUE(a.SendTo(port, "a again"));
  ASSERT_TRUE(rec.WaitData(3));
  srv.SendString("to-a-2");
  EXPECT_EQ(a.Recv(), "to-a-2");

  EXPECT_FALSE(srv.Open());  // already open: no event either
  EXPECT_EQ(rec.Count(ceListening), 1);
  EXPECT_EQ(rec.Count(ceError), 0);
}

TEST_F(UdpServerTest, FailedWriteRaisesErrorAndTheServerStaysOpen) {
  TPeer a = TPeer::Udp();
  ASSERT_TRUE(a.SendTo(port, "x"));
  ASSERT_TRUE(rec.WaitData(1));

  const std::string tooBig(70000, 'z');  // larger than any datagram
  srv.SendString(tooBig);
  EXPECT_NE(srv.LastErrorCode(), 0);
  EXPECT_FALSE(srv.LastErrorText().empty());
  ASSERT_EQ(rec.Count(ceError), 1);
  const auto e = rec.Events().back();
  EXPECT_EQ(e.Id, -1);
  EXPECT_EQ(e.Ip, kLoopback);
  EXPECT_EQ(e.Port, a.Port());
  EXPECT_TRUE(srv.Active());

  srv.SendString("fits");
  EXPECT_EQ(srv.LastErrorCode(), 0);
  EXPECT_EQ(a.Recv(), "fits");
}

TEST_F(UdpServerTest, SendToNeedsNoPeerAndRedirectsLaterAnswers) {
  TPeer a = TPeer::Udp(), b = TPeer::Udp();
  srv.SendTo("one", 3, kLoopback, a.Port());
  EXPECT_EQ(a.Recv(), "one");
  EXPECT_FALSE(srv.PeerKnown());

  ASSERT_TRUE(b.SendTo(port, "hi"));
  ASSERT_TRUE(rec.WaitData(1));
  srv.SendTo("two", 3, kLoopback, a.Port());
  srv.SendString("three");  // follows SendTo until the next datagram
  EXPECT_EQ(a.Recv(), "two");
  EXPECT_EQ(a.Recv(), "three");
  ASSERT_TRUE(b.SendTo(port, "again"));
  ASSERT_TRUE(rec.WaitData(2));
  srv.SendString("four");
  EXPECT_EQ(b.Recv(), "four");
}

TEST_F(UdpServerTest, DeactivateAndReopenOnTheSamePortKeepsTheNewOpening) {
  srv.Deactivate();
  EXPECT_FALSE(srv.Active());
  EXPECT_FALSE(srv.PeerKnown());
  // The old thread ends at once instead of after its 10 s wait.
  ASSERT_TRUE(rec.WaitCount(ceDisconnected, 1, 4000));

  srv.Port = std::to_string(port);
  TPeer a = TPeer::Udp();
  for (int round = 1; round <= 20; ++round) {
    ASSERT_TRUE(srv.Open()) << "round " << round << ": " << srv.LastErrorText();
    if (round < 20) srv.Deactivate();
  }
  // Every old thread has ended and none of them closed the last opening.
  ASSERT_TRUE(rec.WaitCount(ceDisconnected, 20));
  EXPECT_TRUE(srv.Active());
  ASSERT_TRUE(a.SendTo(port, "still here"));
  ASSERT_TRUE(rec.WaitData(1));
  EXPECT_EQ(rec.Data()[0].Bytes, "still here");
  srv.SendString("yes");
  EXPECT_EQ(a.Recv(), "yes");
}

TEST_F(UdpServerTest, ErrorEscapingTheDataCallbackLosesOnlyThatDatagram) {
  bool first = true;
  rec.SetOnData([&](TConnection*, const std::string&, int32_t) {
    if (first) {
      first = false;
      throw std::runtime_error("owner bug");
    }
  });
  TPeer a = TPeer::Udp();
  ASSERT_TRUE(a.SendTo(port, "lost"));
  ASSERT_TRUE(a.SendTo(port, "kept"));
  ASSERT_TRUE(rec.WaitData(1));
  EXPECT_EQ(rec.Data()[0].Bytes, "kept");
  EXPECT_TRUE(srv.Active());
}

TEST(UdpServer, BindFailureReportsAndTheNextOpenWorks) {
  TPeer blocker = TPeer::UdpAt(FreePort(SOCK_DGRAM));
  ASSERT_TRUE(blocker.Ok());
  TRecorder rec;
  TUDPServer srv(std::to_string(blocker.Port()));
  rec.Watch(srv);
  EXPECT_FALSE(srv.Open());
  EXPECT_FALSE(srv.Active());
  ASSERT_EQ(rec.Events().size(), 1u);
  EXPECT_EQ(rec.Events()[0].Ev, ceError);
  EXPECT_EQ(rec.Events()[0].Id, -1);
  EXPECT_EQ(srv.LastErrorCode(), 98);  // address in use

  blocker.Close();
  EXPECT_TRUE(srv.Open());
  EXPECT_EQ(rec.Events().back().Ev, ceListening);
}

TEST(UdpServer, ListenAddressFollowsBind) {
  struct Case {
    bool bind;
    std::string bindIp;
    std::string local;
  } cases[] = {{false, "0.0.0.0", "127.0.0.1"}, {true, "0.0.0.0", "0.0.0.0"}, {true, "127.0.0.1", "127.0.0.1"}};
  for (const auto& c : cases) {
    TUDPServer srv("0");
    srv.SetBind(c.bind);
    srv.SetBindIp(c.bindIp);
    ASSERT_TRUE(srv.Open());
    EXPECT_EQ(srv.GetLocalIp(), c.local) << "Bind " << c.bind << " BindIp " << c.bindIp;
  }
}

// A multicast server binds its group and joins on the interface whose
// address BindIp is, so it takes what is sent to the group; without BindIp
// the route to the group names the interface, and with no such route the
// join is refused. In a network namespace of the test's own, so that no
// group is announced on a real network.
TEST(UdpServer, MulticastServerBindsItsGroupAndJoinsOnTheNamedInterface) {
  const TNetNamespace ns(false);
  if (!ns.Ok()) GTEST_SKIP() << "no network namespace can be made here (" << ns.Error() << ")";
  const std::string group = "239.255.42.7";
  TRecorder rec;
  TUDPServer srv(std::to_string(FreePort(SOCK_DGRAM)));
  srv.SetBind(true);
  srv.SetBindIp("127.0.0.1");
  srv.SetMcast(true);
  srv.SetMcastIp(group);
  rec.Watch(srv);
  ASSERT_TRUE(srv.Open()) << srv.FailedStep() << ": " << srv.LastErrorText();
  EXPECT_EQ(srv.GetLocalIp(), group);
  ASSERT_TRUE(SendToGroup(group, srv.GetLocalPort(), "m"));
  ASSERT_TRUE(rec.WaitData(1));
  EXPECT_EQ(rec.Data()[0].Bytes, "m");
  srv.Deactivate();  // leaves the group on the interface it joined on

  TUDPServer unnamed(std::to_string(FreePort(SOCK_DGRAM)));
  unnamed.SetMcast(true);
  unnamed.SetMcastIp(group);
  EXPECT_FALSE(unnamed.Open());
  EXPECT_EQ(unnamed.LastErrorCode(), 19);  // ENODEV: no route names an interface
  EXPECT_EQ(unnamed.FailedStep(), "join group " + group);
}

}  // namespace
