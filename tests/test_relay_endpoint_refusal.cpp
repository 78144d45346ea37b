// Endpoints that are refused: one line per distinct reason and one when
// the endpoint opens after all; the configurations that cannot work, by
// kind; local names resolved in place.
#include <gtest/gtest.h>

#include "common/worker_thread.h"
#include "relay/endpoint_factory.h"
#include "relay/endpoint_refusal.h"
#include "relay/local_address.h"
#include "support/loopback.h"
#include "test_relay_support.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

size_t CountLines(const std::string& text) {
  auto locked = LogQueue.LockList();
  size_t n = 0;
  for (auto& l : locked.Items())
    if (l->Msg == text) ++n;
  return n;
}

}  // namespace

TEST(EndpointRefusal, OneLinePerDistinctReasonAndOneWhenItOpens) {
  ResetLogQueue();
  TEndpointRefusal r("RECEIVER_4: ");
  r.Opened();  // never refused: nothing to say
  for (int i = 0; i < 3; ++i) r.Refuse("BindIp=x: no answer from the resolver yet");
  r.Refuse("BindIp=x: Name or service not known");
  r.Refuse("BindIp=x: Name or service not known");
  EXPECT_TRUE(r.Refused());
  r.Opened();
  r.Opened();
  EXPECT_FALSE(r.Refused());
  r.Refuse("BindIp=x: Name or service not known");  // refused again later: told again
  EXPECT_EQ(CountLines("RECEIVER_4: BindIp=x: no answer from the resolver yet; stays closed"), 1u);
  EXPECT_EQ(CountLines("RECEIVER_4: BindIp=x: Name or service not known; stays closed"), 2u);
  EXPECT_EQ(CountLines("RECEIVER_4: opened after all"), 1u);
  EXPECT_EQ(LogQueue.Count(), 4u);
  // Whole on the console: the lines name files and hosts.
  auto locked = LogQueue.LockList();
  for (auto& l : locked.Items()) EXPECT_TRUE(l->Whole) << l->Msg;
}

// The lines monitors know for a failure come first, once per reason too.
TEST(EndpointRefusal, KnownLinesComeOncePerReason) {
  ResetLogQueue();
  TEndpointRefusal r("SENDER_1: ");
  EXPECT_TRUE(r.Refuse("connect to 127.0.0.1:5000: Connection refused", {"SENDER_1: Error"}));
  EXPECT_FALSE(r.Refuse("connect to 127.0.0.1:5000: Connection refused", {"SENDER_1: Error"}));
  EXPECT_TRUE(r.Refuse("connect to 127.0.0.1:5000: Connection timed out", {"SENDER_1: Error"}));
  std::vector<std::string> lines;
  {
    auto locked = LogQueue.LockList();
    for (auto& l : locked.Items()) lines.push_back(l->Msg);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "SENDER_1: Error", "SENDER_1: connect to 127.0.0.1:5000: Connection refused; stays closed",
                       "SENDER_1: Error", "SENDER_1: connect to 127.0.0.1:5000: Connection timed out; stays closed"}));
}

// Real sockets on 127.0.0.1: a bind, listen or connect that fails is told
// once with the address and the system's reason however often the check
// opens again, and the opening once the cause is gone.
TEST(EndpointRefusal, AFailedOpeningIsToldOnceAndItsOpeningOnce) {
  struct Case {
    const char* name;
    TEndpointRole role;
    TIpProtocol protocol;
    bool server;
    const char* tried;  // before the port
    const char* reason;
    const char* opened;  // the event line when it opens
  } cases[] = {
      {"udp server, port in use", TEndpointRole::Receiver, protUdp, true, "bind to 127.0.0.1:",
       "Address already in use", "Listening"},
      {"tcp server, port in use", TEndpointRole::Receiver, protTcp, true, "bind to 127.0.0.1:",
       "Address already in use", "Listening"},
      {"tcp client, peer refuses", TEndpointRole::Sender, protTcp, false, "connect to 127.0.0.1:",
       "Connection refused", "Connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLogQueue();
    // The cause: the port held (servers), nobody listening (the client).
    TFd holder = c.server ? (c.protocol == protUdp ? UdpSocket() : TcpListener()) : TFd();
    const int port = c.server ? LocalPort(holder.Get()) : FreePort(SOCK_STREAM);
    TEndpointContext ctx;
    ctx.Config = RelayConfig(c.protocol, c.server, port);
    const std::string prefix = c.role == TEndpointRole::Receiver ? "RECEIVER_0: " : "SENDER_1: ";
    ctx.StatusPrefix = prefix;
    const auto e = MakeEndpoint(c.role, ctx);
    for (int i = 0; i < 3; ++i) e->Open();
    EXPECT_FALSE(e->IsOpen());
    const std::string refused = prefix + c.tried + std::to_string(port) + ": " + c.reason + "; stays closed";
    EXPECT_EQ(CountLines(prefix + "Error"), 1u);
    EXPECT_EQ(CountLines(refused), 1u);
    EXPECT_EQ(LogQueue.Count(), 2u);

    TFd listener;
    if (c.server)
      holder.Reset();
    else
      listener = TcpListener(port);
    e->Open();
    EXPECT_TRUE(e->IsOpen());
    EXPECT_EQ(CountLines(prefix + c.opened), 1u);
    EXPECT_EQ(CountLines(prefix + "opened after all"), 1u);
    e->Close();
  }
  EXPECT_TRUE(TWorkerThread::WaitForAll(30000));
}

TEST(EndpointRefusal, ConfigurationsThatCannotWorkAreRefusedByKind) {
  const struct {
    const char* name;
    TEndpointRole role;
    TConfigData config;
    std::string refusal;
  } cases[] = {
      {"udp server port", TEndpointRole::Receiver, RelayConfig(protUdp, true, 65536), "IpPort=65536 is out of 1-65535"},
      {"tcp client port", TEndpointRole::Sender, RelayConfig(protTcp, false, 0), "IpPort=0 is out of 1-65535"},
      {"good udp client", TEndpointRole::Sender, RelayConfig(protUdp, false, 65535), ""},
      {"serial ignores ports", TEndpointRole::Receiver, RelayConfig(protSerial, false, -1), ""},
      {"ipc ignores ports", TEndpointRole::Sender, RelayConfig(protIpc, false, -1), ""},
      {"http post ignores ports", TEndpointRole::Sender, RelayConfig(protHttp, false, -1), ""},
      {"protocol", TEndpointRole::Receiver, RelayConfig(static_cast<TIpProtocol>(7), true, 1000),
       "Protocol=7 is no endpoint kind (0-4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RefuseConfiguration(c.role, c.config), c.refusal);
  }
  TConfigData bound = RelayConfig(protTcp, false, 80);
  bound.bBind = true;
  bound.BindPort = -2;
  EXPECT_EQ(RefuseConfiguration(TEndpointRole::Sender, bound), "BindPort=-2 is out of 1-65535");
  bound.Protocol = protUdp;
  bound.bMcast = true;  // a multicast client binds to a port of the system's choice
  EXPECT_EQ(RefuseConfiguration(TEndpointRole::Sender, bound), "");
  bound.bIpServer = true;  // a server has no BindPort
  EXPECT_EQ(RefuseConfiguration(TEndpointRole::Receiver, bound), "");
  TConfigData http = RelayConfig(protHttp, true, 8080);
  http.HttpServer.ListenPort = 0;
  EXPECT_EQ(RefuseConfiguration(TEndpointRole::Receiver, http), "IpPort=0 is out of 1-65535");
}

// A refused configuration still gets an endpoint: closed, it says why at
// its first opening only.
TEST(EndpointRefusal, ARefusedEndpointSaysWhyOnce) {
  ResetLogQueue();
  TEndpointContext ctx;
  ctx.Config = RelayConfig(protUdp, true, 99999);
  ctx.StatusPrefix = "RECEIVER_0: ";
  const auto e = MakeEndpoint(TEndpointRole::Receiver, ctx);
  ASSERT_TRUE(e);
  for (int i = 0; i < 3; ++i) e->Open();
  EXPECT_FALSE(e->IsOpen());
  EXPECT_EQ(CountLines("RECEIVER_0: IpPort=99999 is out of 1-65535; stays closed"), 1u);
  e->Close();
}

TEST(EndpointRefusal, LocalAddressesAreTheOnesEachKindBindsListensOnOrJoins) {
  auto keys = [](TEndpointRole role, TConfigData c) {
    std::string k;
    for (const auto& a : LocalAddresses(role, c)) k += std::string(a.Key) + " ";
    return k;
  };
  TConfigData c = RelayConfig(protUdp, true, 1000);
  EXPECT_EQ(keys(TEndpointRole::Receiver, c), "");
  c.bBind = c.bMcast = true;
  EXPECT_EQ(keys(TEndpointRole::Receiver, c), "BindIp McastIp ");
  c.Protocol = protTcp;  // a bound TCP server listens on IpAddr; no group
  EXPECT_EQ(keys(TEndpointRole::Receiver, c), "IpAddr ");
  c.bIpServer = false;  // a TCP client's IpAddr is its peer
  EXPECT_EQ(keys(TEndpointRole::Sender, c), "BindIp ");
  c.Protocol = protHttp;
  c.bIpServer = true;
  EXPECT_EQ(keys(TEndpointRole::Receiver, c), "BindIp ");
  c.bBind = false;
  EXPECT_EQ(keys(TEndpointRole::Receiver, c), "IpAddr ");
  EXPECT_EQ(keys(TEndpointRole::Sender, c), "");  // a POST sender has none
}

TEST(EndpointRefusal, LocalNamesAreResolvedInPlaceAndNeverWidened) {
  TConfigData c = RelayConfig(protHttp, true, 8080);
  c.IpAddr = "localhost";
  c.HttpServer.ListenAddr = 0;
  TLocalNames names;
  EXPECT_EQ(names.Resolve(LocalAddresses(TEndpointRole::Receiver, c), kResolveWaitMs), "");
  EXPECT_EQ(c.IpAddr.substr(0, 4), "127.");
  EXPECT_EQ(static_cast<uint32_t>(c.HttpServer.ListenAddr) >> 24, 127u);

  TConfigData u = RelayConfig(protUdp, true, 1000);
  u.bBind = true;
  u.BindIp = "no-such-host.invalid";
  const std::string why = names.Resolve(LocalAddresses(TEndpointRole::Receiver, u), kResolveWaitMs);
  EXPECT_EQ(why.rfind("BindIp=no-such-host.invalid: ", 0), 0u) << why;
  EXPECT_EQ(u.BindIp, "no-such-host.invalid");
  EXPECT_TRUE(TWorkerThread::WaitForAll(30000));
}
