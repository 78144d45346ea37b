#include "relay/ip_endpoint.h"

#include <string>

#include "common/datadefs_common.h"
#include "net/name_lookups.h"
#include "net/nxNetwork.h"

namespace tarvex {
namespace {
// The largest payload of one IPv4 UDP datagram.
constexpr int32_t kMaxDatagram = 65535 - 20 - 8;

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

TIpEndpoint::TIpEndpoint(TEndpointContext context, TEndpointRole role)
    : TPortEndpoint(std::move(context)),
      receiver_(role == TEndpointRole::Receiver),
      link_(std::make_shared<TLink>()),
      conn_(MakeConnection(Context().Config)),
      names_(Context().Names ? Context().Names : TNameLookups::Create()),
      refusal_(Context().StatusPrefix) {
  conn_->OnData = [onBlock = Context().OnBlock](TConnection*, const uint8_t* data, int32_t size, int32_t,
                                                uint32_t, int32_t) {
    if (onBlock) onBlock(data, size);
  };
}

TIpEndpoint::~TIpEndpoint() = default;

bool TIpEndpoint::IsOpen() const { return conn_->Active(); }

TNamedAddresses TIpEndpoint::NamedAddresses(TConfigData& config) {
  const bool tcpServer = config.bIpServer && config.Protocol != protUdp;
  const bool mcastClient = !config.bIpServer && config.Protocol == protUdp && config.bMcast;
  TNamedAddresses addresses;
  // A bound TCP server listens on IpAddr; every other bound kind on BindIp.
  if (config.bBind && tcpServer) addresses.push_back({"IpAddr", &config.IpAddr});
  if (config.bBind && !tcpServer) addresses.push_back({"BindIp", &config.BindIp});
  if (config.bMcast && config.Protocol == protUdp) addresses.push_back({"McastIp", &config.McastIp});
  // A client's peer; a multicast client sends to its group instead.
  if (!config.bIpServer && !mcastClient) addresses.push_back({"IpAddr", &config.IpAddr});
  return addresses;
}

void TIpEndpoint::OnEvent(TLink& link, const std::string& prefix, TOpeningState& opening, TConnection* c,
                          int32_t ev) {
  // The error of an opening on the opening thread is told by OpenPort.
  if (ev == ceError && link.Opener.load() == std::this_thread::get_id()) return;
  const bool tcpClient = c->IsTcp() && c->IsClient();
  if (tcpClient && ev == ceConnected) opening.Connected.store(true);
  const auto post = [self = link.Self, number = opening.Number](int32_t code) {
    MainQueue().Post([self, number, code] {
      if (auto e = self.lock()) static_cast<TIpEndpoint&>(*e).ConnectEnded(number, code);
    });
  };
  // An error before the connect worked is the connect's own: told on the
  // main thread, through the same rule.
  if (tcpClient && ev == ceError && !opening.Connected.load()) return post(c->LastErrorCode());
  AddLog(prefix + TConnection::EventToText(static_cast<TConnectionEvent>(ev)));
  if (tcpClient && ev == ceConnected) post(0);
  // The send and the receive of one connection may both fail: one line.
  if (tcpClient && ev == ceError && !opening.LossTold.exchange(true))
    AddLog(prefix + "disconnected from " + opening.Peer + ": " + c->LastErrorText());
}

void TIpEndpoint::OpenPort() {
  // A connect under way is not started again.
  if (conn_->Connecting()) return;
  TConfigData config = Context().Config;
  const std::weak_ptr<TEndpoint> self = weak_from_this();
  // Written once, before the connection has a thread that reads it.
  if (link_->Self.expired()) link_->Self = self;
  const auto answered = [self] {
    if (auto e = self.lock()) static_cast<TIpEndpoint&>(*e).NameAnswered();
  };
  if (const std::string why = ResolveNamed(*names_, NamedAddresses(config), this, answered); !why.empty()) {
    refusal_.Refuse(why);
    return;
  }
  TConnection& c = *conn_;
  c.Host = config.IpAddr;
  c.Port = std::to_string(config.IpPort);
  c.SetBind(config.bBind);
  c.SetMcast(config.bMcast);
  if (c.Mcast()) c.SetMcastIp(config.McastIp);
  if (c.IsServer()) {
    if (c.Bind()) c.SetBindIp(config.BindIp);
  } else {
    c.SetBindIp(config.BindIp);
    c.SetBindPort(std::to_string(config.BindPort));
    c.SetStopOnError(receiver_);
  }
  connectTo_ = TriedText("connect to", c.Host, c.Port);
  // Each opening's events carry its own state; the threads of an opening
  // call the copy that its Open() took.
  auto opening = std::make_shared<TOpeningState>();
  opening->Number = ++opening_;
  opening->Peer = c.Host + ":" + c.Port;
  c.OnEvent = [link = link_, prefix = Context().StatusPrefix, opening](TConnection* sender, TConnectionEvent ev,
                                                                       int32_t, uint32_t, int32_t) {
    OnEvent(*link, prefix, *opening, sender, ev);
  };
  // A TCP client's connect ends later, in ConnectEnded.
  link_->Opener.store(std::this_thread::get_id());
  c.Open();
  link_->Opener.store(std::thread::id());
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

void TIpEndpoint::ConnectEnded(uint64_t opening, int32_t code) {
  // The end of an earlier opening: the endpoint has moved on.
  if (opening != opening_) return;
  if (code != 0) {
    RefuseOpening(connectTo_, code);
    return;
  }
  if (!IsOpen()) return;
  refusal_.Opened();
  // The worker starts now, not at the next check.
  PortOpened();
}

void TIpEndpoint::NameAnswered() {
  if (IsOpen() || conn_->Connecting()) return;
  Open();
  // The peer of a receiver's UDP client learns its address from the
  // keep-alive, which the check would have armed for this opening.
  if (receiver_ && IsOpen() && conn_->IsUdp() && conn_->IsClient()) SendKeepAlive();
}

TDelivery TIpEndpoint::Deliver(const TIpData& block) {
  if (conn_->IsUdp() && block.Len() > kMaxDatagram) {
    // No datagram can carry it; the connection itself is fine and stays.
    // Short enough to stand whole on the console.
    AddLog(Context().StatusPrefix + "datagram too large [" + std::to_string(block.Len()) + "] not sent");
    return TDelivery{TOutcome::Failed, false};
  }
  switch (conn_->Send(block.Data.data(), block.Len())) {
    case TSendResult::Written:
    // Nobody to send to, by design: a server before its first client or
    // datagram. Counted as sent, as the operator documentation says.
    case TSendResult::NoPeer:
      return TDelivery{TOutcome::Delivered};
    case TSendResult::NotOpen:
      return TDelivery{TOutcome::PeerGone};
    case TSendResult::Failed:
      break;
  }
  // A client's failed write closed its connection: the block goes whole
  // over the next one. A server dropped the clients that failed and stays.
  return TDelivery{conn_->IsClient() ? TOutcome::PeerGone : TOutcome::Failed};
}

void TIpEndpoint::SendKeepAlive() {
  if (conn_->IsClient() && conn_->Active() && conn_->PeerKnown()) conn_->Send("a", 1);
}

}  // namespace tarvex
