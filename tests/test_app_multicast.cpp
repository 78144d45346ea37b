// A multicast UDP receiver of the real daemon, in a network namespace of
// the test's own: it binds the group, joins on the interface the route to
// the group names or, with bBind, on the one BindIp names, and takes what is
// sent to the group; without a route the default join is refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/net_namespace.h"
#include "support/temp_dir.h"
#include "test_app_relay_config.h"

using namespace tarvex::test;

namespace {

constexpr const char* kGroup = "239.1.2.3";

struct TMulticastCase {
  const char* Name;
  bool Route;           // 224.0.0.0/4 routed through the loopback interface
  const char* BindIp;   // bBind=1 with this BindIp; nullptr: bBind=0
  std::vector<std::string> Lines;  // what the daemon says after its start
  bool Receives;
};

const TMulticastCase kCases[] = {
    {"DefaultInterfaceByRoute", true, nullptr, {"RECEIVER_0: Listening"}, true},
    {"BindIpNamesTheInterface", false, "127.0.0.1", {"RECEIVER_0: Listening"}, true},
    {"NoRouteNoDefaultInterface", false, nullptr,
     {"RECEIVER_0: Error", std::string("RECEIVER_0: join group ") + kGroup + ": No such device; stays closed"}, false},
};

void PrintTo(const TMulticastCase& c, std::ostream* os) { *os << c.Name; }

class Multicast : public ::testing::TestWithParam<TMulticastCase> {};

TEST_P(Multicast, ReceiverJoinsTheGroup) {
  const TMulticastCase& c = GetParam();
  const TNetNamespace ns(c.Route);
  if (!ns.Ok()) GTEST_SKIP() << "no network namespace can be made here (" << ns.Error() << ")";
  TTempDir dir;
  const int in = FreePort();
  TFd out = UdpSocket();
  TRelayEndpoint receiver{0, true, in, {{"bMcast", "1"}, {"McastIp", kGroup}}};
  if (c.BindIp) receiver.Keys.insert({{"bBind", "1"}, {"BindIp", c.BindIp}});
  TDaemonProcess d({"-f", WriteRelayIni(dir, {receiver}, {{0, false, LocalPort(out.Get()), {}}})});
  ASSERT_TRUE(d.WaitForLine(kStarted, 20000)) << d.Output();
  for (const std::string& line : c.Lines) EXPECT_TRUE(d.WaitForLine(line, 20000)) << line << "\n" << d.Output();
  ASSERT_TRUE(d.WaitForLine("SENDER_0: Connected", 20000)) << d.Output();
  if (c.Receives) {
    ASSERT_TRUE(SendToGroup(kGroup, in, "to the group"));
    EXPECT_EQ(Receive(out.Get()), "to the group");
    // Bound to the group, it takes nothing sent to a unicast address.
    TFd unicast = UdpSocket();
    const sockaddr_in to = Loopback(in);
    ASSERT_EQ(connect(unicast.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const timeval wait{10, 0};
    setsockopt(unicast.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ASSERT_EQ(send(unicast.Get(), "x", 1, 0), 1);
    char b;
    EXPECT_EQ(recv(unicast.Get(), &b, 1, 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

INSTANTIATE_TEST_SUITE_P(Cases, Multicast, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
