/*
 * Builds the one-line start-up description of a receiver or sender from its configuration. The
 * text depends first on the protocol, then on the server or client role and the multicast and bind
 * flags. The serial and HTTP texts come from helpers of their own, and a protocol value outside
 * the switch gives an empty string.
 */
#include "app/config_text.h"

#include "common/ip_text.h"

namespace tarvex {
namespace {

std::string ClientBindPart(const TConfigData& c) {
  // Gives an empty string when not bound, so an unbound client line ends in its trailing space.
  return c.bBind ? "BIND: " + c.BindIp + ":" + std::to_string(c.BindPort) : "";
}

std::string SerialText(const TConfigData& c) {
  std::string device, speed = "n/a";
  if (c.Serial) {
    device = c.Serial->Device;
    const int32_t bps = SerialSpeedBps(c.Serial->BaudRate);
    // A negative result leaves "n/a". With no Serial part the device is empty, giving "SERIAL  n/a
    // SIMPLEX " or "SERIAL  n/a DUPLEX ".
    if (bps >= 0) speed = std::to_string(bps);
  }
  return "SERIAL " + device + " " + speed + " " + (c.Duplex ? "DUPLEX " : "SIMPLEX ");
}

std::string HttpText(const TConfigData& c, bool isSender) {
  // A sender is always described as an HTTP or HTTPS client. A receiver is shown as a client
  // unless bIpServer is set, and then by its listen address.
  if (isSender)
    return (c.HttpClient.HttpClientHttps ? "HTTPS-Client: " : "HTTP-Client: ") + c.HttpClient.HttpClientUrl;
  if (!c.bIpServer) return "HTTP-Client: " + c.HttpClient.HttpClientUrl;
  return std::string(c.HttpServer.Https ? "HTTPS-Server: " : "HTTP-Server: ") +
         IpToText(static_cast<uint32_t>(c.HttpServer.ListenAddr)) + ":" +
         std::to_string(c.HttpServer.ListenPort);
}

}  // namespace

std::string ConfigToText(const TConfigData& c, bool isSender) {
  const std::string port = std::to_string(c.IpPort);
  switch (c.Protocol) {
    case protUdp:
      if (c.bIpServer) {
        std::string s = "UDP Server PORT: " + port + " ";
        // Server lines show the bind address without a port, unlike client lines.
        if (c.bBind) s += "BIND: " + c.BindIp + " ";
        if (c.bMcast) s += "MCAST: " + c.McastIp + " ";
        return s;
      }
      if (c.bMcast) return "UDP Client MCAST: " + c.McastIp + ":" + port + " " + ClientBindPart(c);
      return "UDP Client DEST: " + c.IpAddr + ":" + port + " " + ClientBindPart(c);
    case protTcp:
      if (c.bIpServer) {
        std::string s = "TCP Server: " + c.IpAddr + ":" + port + " ";
        if (c.bBind) s += "BIND: " + c.BindIp + " ";
        return s;
      }
      return "TCP Client DEST: " + c.IpAddr + ":" + port + " " + ClientBindPart(c);
    case protSerial:
      return SerialText(c);
    case protIpc:
      return "IPC IPC-ID: " + c.IpcId;
    case protHttp:
      return HttpText(c, isSender);
  }
  return "";
}

}  // namespace tarvex
