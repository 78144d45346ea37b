#include "relay/ip_endpoint.h"

#include <string>

#include "common/datadefs_common.h"

namespace tarvex {

void MakeIpEndpoint(const TConfigData& config, const std::string& statusPrefix, TConnectionOnData onData,
                    std::shared_ptr<TServer>& server, std::shared_ptr<TClient>& client) {
  const std::string port = std::to_string(config.IpPort);
  const bool udp = config.Protocol == protUdp;
  std::shared_ptr<TConnection> conn;
  if (config.bIpServer) {
    if (udp)
      server = std::make_shared<TUDPServer>(port);
    else
      server = std::make_shared<TTCPServer>(config.IpAddr, port);
    server->MaxClients = 100000;
    conn = server;
  } else {
    if (udp)
      client = std::shared_ptr<TClient>(TClient::CreateUdp(config.IpAddr, port));
    else
      client = std::make_shared<TClient>(config.IpAddr, port);
    conn = client;
  }
  // The callbacks hold only copies, never their endpoint's owner.
  conn->OnEvent = [statusPrefix](TConnection*, TConnectionEvent ev, int32_t, uint32_t, int32_t) {
    AddLog(statusPrefix + TConnection::EventToText(ev));
  };
  conn->OnData = std::move(onData);
}

void OpenIpServer(const TConfigData& config, TServer& server) {
  server.SetBind(config.bBind);
  server.SetMcast(config.bMcast);
  server.Host = config.IpAddr;
  server.Port = std::to_string(config.IpPort);
  if (server.Bind()) {
    server.SetBindIp(config.BindIp);
    server.SetBindPort(std::to_string(config.BindPort));
  }
  if (server.Mcast()) server.SetMcastIp(config.McastIp);
  server.Open();
}

void OpenIpClient(const TConfigData& config, TClient& client, bool stopOnError) {
  client.Port = std::to_string(config.IpPort);
  client.Host = config.IpAddr;
  client.SetBind(config.bBind);
  client.SetBindIp(config.BindIp);
  client.SetBindPort(std::to_string(config.BindPort));
  client.SetMcastIp(config.McastIp);
  client.SetMcast(config.bMcast);
  client.SetStopOnError(stopOnError);
  client.Open();
}

}  // namespace tarvex
