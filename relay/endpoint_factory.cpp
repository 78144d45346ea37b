/*
 * Decides the endpoint kind from one table, kKinds, in which each row names a Protocol, the roles
 * and server or client sides it serves, its constructor, its description, whether it needs the
 * keep-alive, its port check and its list of addresses that may be names. FindKind returns the
 * first row that matches on all three, and every public function goes through it. MakeEndpoint
 * runs RefuseConfiguration first, so a configuration with no row or a failing check gets a refused
 * endpoint instead of a real one.
 */
#include "relay/endpoint_factory.h"

#include "common/ip_text.h"
#include "relay/http_poll_endpoint.h"
#include "relay/http_post_endpoint.h"
#include "relay/http_server_endpoint.h"
#include "relay/ip_endpoint.h"
#include "relay/ipc_endpoint.h"
#include "relay/refused_endpoint.h"
#include "relay/serial_endpoint.h"

namespace tarvex {
namespace {

using TMake = std::shared_ptr<TEndpoint> (*)(TEndpointRole role, TEndpointContext context);
using TDescribe = std::string (*)(const TConfigData& c);
using TCheck = std::string (*)(const TConfigData& c);
using TNames = TNamedAddresses (*)(TConfigData& c);

// Both matches either role, and TSides::Both matches a server or a client configuration alike.
enum class TRoles { Both, Receiver, Sender };
enum class TSides { Both, Server, Client };  // bIpServer set, clear

struct TKind {
  TIpProtocol Protocol;
  TRoles Roles;
  TSides Sides;
  TMake Make;
  TDescribe Describe;
  bool KeepAlive;  // a receiver of this kind gets the keep-alive timer
  TCheck Check;    // the values it uses that cannot work; null: none
  TNames Names;    // its addresses that may be names; null: none
};

// For kinds whose class takes only the context; the role is ignored because the row already fixes
// it.
template <class T>
std::shared_ptr<TEndpoint> Make(TEndpointRole, TEndpointContext context) {
  return std::make_shared<T>(std::move(context));
}

// The IP and serial classes also take the role, since one row serves receivers and senders.
std::shared_ptr<TEndpoint> MakeIp(TEndpointRole role, TEndpointContext context) {
  return std::make_shared<TIpEndpoint>(std::move(context), role);
}

std::shared_ptr<TEndpoint> MakeSerial(TEndpointRole role, TEndpointContext context) {
  return std::make_shared<TSerialEndpoint>(std::move(context), role);
}

// "" for a port of 1-65535, else why the key's value cannot be one.
std::string CheckPort(const char* key, int32_t value) {
  // For example, an IpPort of 0 or 65536 gives "IpPort=0 is out of 1-65535" or "IpPort=65536 is
  // out of 1-65535".
  if (value >= 1 && value <= 65535) return "";
  return std::string(key) + "=" + std::to_string(value) + " is out of 1-65535";
}

// IpPort always; a client's BindPort when it binds to one (a multicast
// client binds to a port of the system's choice).
std::string CheckIpPorts(const TConfigData& c) {
  std::string why = CheckPort("IpPort", c.IpPort);
  // A server never checks BindPort. A UDP multicast client does not check it either, even with
  // bBind set, while a TCP client with bBind set does.
  const bool bindsPort = !c.bIpServer && c.bBind && !(c.Protocol == protUdp && c.bMcast);
  // BindPort is checked only when IpPort passed, so only the first problem is reported.
  if (why.empty() && bindsPort) why = CheckPort("BindPort", c.BindPort);
  return why;
}

// The listen port comes from IpPort.
std::string CheckListenPort(const TConfigData& c) { return CheckPort("IpPort", c.HttpServer.ListenPort); }

std::string ClientBindPart(const TConfigData& c) {
  // With no bind the part is empty, and the client lines then end in the space before it.
  return c.bBind ? "BIND: " + c.BindIp + ":" + std::to_string(c.BindPort) : "";
}

std::string UdpServerText(const TConfigData& c) {
  std::string s = "UDP Server PORT: " + std::to_string(c.IpPort) + " ";
  if (c.bBind) s += "BIND: " + c.BindIp + " ";
  if (c.bMcast) s += "MCAST: " + c.McastIp + " ";
  return s;
}

std::string UdpClientText(const TConfigData& c) {
  const std::string port = std::to_string(c.IpPort);
  // A multicast client shows its group address, McastIp, in place of IpAddr.
  if (c.bMcast) return "UDP Client MCAST: " + c.McastIp + ":" + port + " " + ClientBindPart(c);
  return "UDP Client DEST: " + c.IpAddr + ":" + port + " " + ClientBindPart(c);
}

std::string TcpServerText(const TConfigData& c) {
  std::string s = "TCP Server: " + c.IpAddr + ":" + std::to_string(c.IpPort) + " ";
  if (c.bBind) s += "BIND: " + c.BindIp + " ";
  return s;
}

std::string TcpClientText(const TConfigData& c) {
  return "TCP Client DEST: " + c.IpAddr + ":" + std::to_string(c.IpPort) + " " + ClientBindPart(c);
}

std::string SerialText(const TConfigData& c) {
  // Without serial settings the device is empty and the speed "n/a"; the speed also stays "n/a"
  // when SerialSpeedBps returns a negative value.
  std::string device, speed = "n/a";
  if (c.Serial) {
    device = c.Serial->Device;
    const int32_t bps = SerialSpeedBps(c.Serial->BaudRate);
    if (bps >= 0) speed = std::to_string(bps);
  }
  return "SERIAL " + device + " " + speed + " " + (c.Duplex ? "DUPLEX " : "SIMPLEX ");
}

std::string IpcText(const TConfigData& c) { return "IPC IPC-ID: " + c.IpcId; }

std::string HttpPostText(const TConfigData& c) {
  return (c.HttpClient.HttpClientHttps ? "HTTPS-Client: " : "HTTP-Client: ") + c.HttpClient.HttpClientUrl;
}

// A listen address still given as a name (it did not resolve) is shown as
// written, never as the number its text would convert to.
std::string HttpServerText(const TConfigData& c) {
  const std::string& text = c.bBind ? c.BindIp : c.IpAddr;
  uint32_t ip = 0;
  const std::string address = TextToIp(text, ip) ? IpToText(static_cast<uint32_t>(c.HttpServer.ListenAddr)) : text;
  return std::string(c.HttpServer.Https ? "HTTPS-Server: " : "HTTP-Server: ") + address + ":" +
         std::to_string(c.HttpServer.ListenPort);
}

std::string HttpPollText(const TConfigData& c) { return "HTTP-Client: " + c.HttpClient.HttpClientUrl; }

constexpr TNames kIpNames = TIpEndpoint::NamedAddresses;
constexpr TNames kHttpNames = THttpServerEndpoint::NamedAddresses;

// Order matters, because the first match wins. Only the UDP client row has the keep-alive. The
// serial, IPC and HTTP poll and POST rows have no check, and only the IP rows and the HTTP server
// row list names.
const TKind kKinds[] = {
    {protUdp, TRoles::Both, TSides::Server, MakeIp, UdpServerText, false, CheckIpPorts, kIpNames},
    {protUdp, TRoles::Both, TSides::Client, MakeIp, UdpClientText, true, CheckIpPorts, kIpNames},
    {protTcp, TRoles::Both, TSides::Server, MakeIp, TcpServerText, false, CheckIpPorts, kIpNames},
    {protTcp, TRoles::Both, TSides::Client, MakeIp, TcpClientText, false, CheckIpPorts, kIpNames},
    {protSerial, TRoles::Both, TSides::Both, MakeSerial, SerialText, false, nullptr, nullptr},
    {protIpc, TRoles::Receiver, TSides::Both, Make<TIpcReceiverEndpoint>, IpcText, false, nullptr, nullptr},
    {protIpc, TRoles::Sender, TSides::Both, Make<TIpcSenderEndpoint>, IpcText, false, nullptr, nullptr},
    {protHttp, TRoles::Sender, TSides::Both, Make<THttpPostEndpoint>, HttpPostText, false, nullptr, nullptr},
    {protHttp, TRoles::Receiver, TSides::Server, Make<THttpServerEndpoint>, HttpServerText, false, CheckListenPort,
     kHttpNames},
    {protHttp, TRoles::Receiver, TSides::Client, Make<THttpPollEndpoint>, HttpPollText, false, nullptr, nullptr},
};

const TKind* FindKind(TEndpointRole role, const TConfigData& c) {
  const TRoles roles = role == TEndpointRole::Receiver ? TRoles::Receiver : TRoles::Sender;
  // A set bIpServer selects the server rows, a clear one the client rows.
  const TSides sides = c.bIpServer ? TSides::Server : TSides::Client;
  for (const TKind& k : kKinds)
    if (k.Protocol == c.Protocol && (k.Roles == TRoles::Both || k.Roles == roles) &&
        (k.Sides == TSides::Both || k.Sides == sides))
      return &k;
  // Every role and side of a listed Protocol has a row, so only an unlisted Protocol gets here.
  return nullptr;
}

}  // namespace

std::shared_ptr<TEndpoint> MakeEndpoint(TEndpointRole role, TEndpointContext context) {
  // The no-row case is refused here, so the lookup on the next line always finds a row.
  if (std::string why = RefuseConfiguration(role, context.Config); !why.empty())
    return std::make_shared<TRefusedEndpoint>(std::move(context), std::move(why));
  return FindKind(role, context.Config)->Make(role, std::move(context));
}

std::string RefuseConfiguration(TEndpointRole role, const TConfigData& config) {
  const TKind* kind = FindKind(role, config);
  // For example, a Protocol of 7 gives "Protocol=7 is no endpoint kind (0-4)".
  if (!kind) return "Protocol=" + std::to_string(static_cast<int32_t>(config.Protocol)) + " is no endpoint kind (0-4)";
  // A kind without a check accepts any configuration.
  return kind->Check ? kind->Check(config) : "";
}

TNamedAddresses NamedAddresses(TEndpointRole role, TConfigData& config) {
  const TKind* kind = FindKind(role, config);
  // The configuration is taken non-const so the kind's list can point into it for resolving in
  // place; unknown kinds and kinds without a list give an empty one.
  return kind && kind->Names ? kind->Names(config) : TNamedAddresses{};
}

std::string DescribeEndpoint(TEndpointRole role, const TConfigData& config) {
  const TKind* kind = FindKind(role, config);
  return kind ? kind->Describe(config) : "";
}

bool NeedsKeepAlive(const TConfigData& config) {
  // The lookup uses the receiver role because only receivers get the timer, and only the UDP
  // client row answers true.
  const TKind* kind = FindKind(TEndpointRole::Receiver, config);
  return kind && kind->KeepAlive;
}

}  // namespace tarvex
