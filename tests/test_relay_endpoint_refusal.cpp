// Endpoints that are refused: one line per distinct reason and one when
// the endpoint opens after all; the configurations that cannot work, by
// kind; names resolved in place.
#include <gtest/gtest.h>

#include "common/datetime.h"
#include "common/worker_thread.h"
#include "net/name_lookups.h"
#include "relay/address_names.h"
#include "relay/endpoint_factory.h"
#include "relay/endpoint_refusal.h"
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

TEST(EndpointRefusal, NamedAddressesAreTheOnesEachKindBindsListensOnJoinsOrReaches) {
  auto keys = [](TEndpointRole role, TConfigData c) {
    std::string k;
    for (const auto& a : NamedAddresses(role, c)) k += std::string(a.Key) + " ";
    return k;
  };
  TConfigData c = RelayConfig(protUdp, true, 1000);
  EXPECT_EQ(keys(TEndpointRole::Receiver, c), "");
  c.bBind = c.bMcast = true;
  EXPECT_EQ(keys(TEndpointRole::Receiver, c), "BindIp McastIp ");
  c.bIpServer = false;  // a multicast client sends to its group
  EXPECT_EQ(keys(TEndpointRole::Sender, c), "BindIp McastIp ");
  c.bMcast = false;  // a client's IpAddr is its peer
  EXPECT_EQ(keys(TEndpointRole::Sender, c), "BindIp IpAddr ");
  c.bIpServer = true;
  c.Protocol = protTcp;  // a bound TCP server listens on IpAddr; no group
  EXPECT_EQ(keys(TEndpointRole::Receiver, c), "IpAddr ");
  c.bIpServer = false;
  EXPECT_EQ(keys(TEndpointRole::Sender, c), "BindIp IpAddr ");
  c.Protocol = protHttp;
  c.bIpServer = true;
  EXPECT_EQ(keys(TEndpointRole::Receiver, c), "BindIp ");
  c.bBind = false;
  EXPECT_EQ(keys(TEndpointRole::Receiver, c), "IpAddr ");
  EXPECT_EQ(keys(TEndpointRole::Sender, c), "");  // a POST sender has none
}

TEST(EndpointRefusal, NamesAreResolvedInPlaceAndNeverWidened) {
  auto names = TNameLookups::Create();
  TConfigData c = RelayConfig(protHttp, true, 8080);
  c.IpAddr = "localhost";
  c.HttpServer.ListenAddr = 0;
  TConfigData u = RelayConfig(protUdp, true, 1000);
  u.bBind = true;
  u.BindIp = "no-such-host.invalid";
  names->Ask(c.IpAddr);
  names->Ask(u.BindIp);
  names->WaitAnswered({c.IpAddr, u.BindIp}, MonotonicMs() + 30000);
  EXPECT_EQ(ResolveNamed(*names, NamedAddresses(TEndpointRole::Receiver, c)), "");
  EXPECT_EQ(c.IpAddr.substr(0, 4), "127.");
  EXPECT_EQ(static_cast<uint32_t>(c.HttpServer.ListenAddr) >> 24, 127u);
  const std::string why = ResolveNamed(*names, NamedAddresses(TEndpointRole::Receiver, u));
  EXPECT_EQ(why.rfind("BindIp=no-such-host.invalid: ", 0), 0u) << why;
  EXPECT_EQ(u.BindIp, "no-such-host.invalid");
  EXPECT_TRUE(TWorkerThread::WaitForAll(30000));
}
