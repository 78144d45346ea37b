#include "relay/ip_endpoint.h"

#include <string>

#include "common/datadefs_common.h"
#include "common/ip_text.h"
#include "net/nxNetwork.h"

namespace tarvex {
namespace {
// The largest payload of one IPv4 UDP datagram.
constexpr int32_t kMaxDatagram = 65535 - 20 - 8;
}  // namespace
namespace {

std::shared_ptr<TConnection> MakeConnection(const TConfigData& config) {
  const std::string port = std::to_string(config.IpPort);
  const bool udp = config.Protocol == protUdp;
  if (config.bIpServer) {
    std::shared_ptr<TServer> server;
    if (udp)
      server = std::make_shared<TUDPServer>(port);
    else
      server = std::make_shared<TTCPServer>(config.IpAddr, port);
    server->MaxClients = 100000;
    return server;
  }
  if (udp) return std::shared_ptr<TClient>(TClient::CreateUdp(config.IpAddr, port));
  return std::make_shared<TClient>(config.IpAddr, port);
}

}  // namespace

TIpEndpoint::TIpEndpoint(TEndpointContext context, bool stopOnError)
    : TPortEndpoint(std::move(context)),
      stopOnError_(stopOnError),
      conn_(MakeConnection(Context().Config)),
      refusal_(Context().StatusPrefix) {
  // The callbacks hold only copies, never the endpoint or its owner.
  conn_->OnEvent = [prefix = Context().StatusPrefix, opener = opener_](TConnection*, TConnectionEvent ev, int32_t,
                                                                        uint32_t, int32_t) {
    if (ev == ceError && opener->load() == std::this_thread::get_id()) return;
    AddLog(prefix + TConnection::EventToText(ev));
  };
  conn_->OnData = [onBlock = Context().OnBlock](TConnection*, const uint8_t* data, int32_t size, int32_t,
                                                uint32_t, int32_t) {
    if (onBlock) onBlock(data, size);
  };
}

TIpEndpoint::~TIpEndpoint() = default;

bool TIpEndpoint::IsOpen() const { return conn_->Active(); }

// A client's IpAddr is its peer, not a local address.
TLocalAddresses TIpEndpoint::LocalAddresses(TConfigData& config) {
  const bool tcpServer = config.bIpServer && config.Protocol != protUdp;
  TLocalAddresses addresses;
  // A bound TCP server listens on IpAddr; every other bound kind on BindIp.
  if (config.bBind && tcpServer) addresses.push_back({"IpAddr", &config.IpAddr});
  if (config.bBind && !tcpServer) addresses.push_back({"BindIp", &config.BindIp});
  if (config.bMcast && config.Protocol == protUdp) addresses.push_back({"McastIp", &config.McastIp});
  return addresses;
}

void TIpEndpoint::OpenPort() {
  TConfigData config = Context().Config;
  if (const std::string why = names_.Resolve(LocalAddresses(config), kResolveWaitMs); !why.empty()) {
    refusal_.Refuse(why);
    return;
  }
  TConnection& c = *conn_;
  if (c.IsServer()) {
    c.SetBind(config.bBind);
    c.SetMcast(config.bMcast);
    c.Host = config.IpAddr;
    c.Port = std::to_string(config.IpPort);
    if (c.Bind()) {
      c.SetBindIp(config.BindIp);
      c.SetBindPort(std::to_string(config.BindPort));
    }
    if (c.Mcast()) c.SetMcastIp(config.McastIp);
  } else {
    c.Port = std::to_string(config.IpPort);
    c.Host = config.IpAddr;
    c.SetBind(config.bBind);
    c.SetBindIp(config.BindIp);
    c.SetBindPort(std::to_string(config.BindPort));
    c.SetMcastIp(config.McastIp);
    c.SetMcast(config.bMcast);
    c.SetStopOnError(stopOnError_);
  }
  opener_->store(std::this_thread::get_id());
  c.Open();
  opener_->store(std::thread::id());
  if (c.Active()) {
    refusal_.Opened();
    return;
  }
  if (!c.FailedStep().empty()) RefuseOpening(c.FailedStep(), c.LastErrorCode());
}

void TIpEndpoint::RefuseOpening(const std::string& tried, int32_t code) {
  refusal_.Refuse(tried + ": " + TBlockSocket::ErrorText(code),
                  {Context().StatusPrefix + TConnection::EventToText(ceError)});
}

TDelivery TIpEndpoint::Deliver(const TIpData& block) {
  if (conn_->IsUdp() && block.Len() > kMaxDatagram) {
    // No datagram can carry it; the connection itself is fine and stays.
    // Short enough to stand whole on the console.
    AddLog(Context().StatusPrefix + "datagram too large [" + std::to_string(block.Len()) + "] not sent");
    return TDelivery{false, false};
  }
  switch (conn_->Send(block.Data.data(), block.Len())) {
    case TSendResult::Written:
    // Nobody to send to, by design: a server before its first client or
    // datagram. Counted as sent, as the operator documentation says.
    case TSendResult::NoPeer:
      return TDelivery{true};
    case TSendResult::NotOpen:
      return TDelivery::NotMade();
    case TSendResult::Failed:
      break;
  }
  return TDelivery{false};
}

void TIpEndpoint::SendKeepAlive() {
  if (conn_->IsClient() && conn_->Active() && conn_->PeerKnown()) conn_->Send("a", 1);
}

}  // namespace tarvex
