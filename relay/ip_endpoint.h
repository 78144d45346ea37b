// The UDP or TCP endpoint of a receiver or sender, made from its configuration.
#pragma once

#include <memory>
#include <string>

#include "common/proxy_datadefs.h"
#include "net/nxNetwork.h"

namespace tarvex {

// For protUdp/protTcp: a server (bIpServer: a TUDPServer on IpPort, or a
// TTCPServer on IpAddr:IpPort, MaxClients 100000) or a client (UDP or TCP to
// IpAddr:IpPort) whose events become the status lines statusPrefix + the
// event's text and whose data goes to onData; opens nothing. Main thread.
void MakeIpEndpoint(const TConfigData& config, const std::string& statusPrefix, TConnectionOnData onData,
                    std::shared_ptr<TServer>& server, std::shared_ptr<TClient>& client);

// Opens a closed server or client again with the configuration's current
// addresses and options; the endpoint reports the outcome through its
// events. A client ends its connection on a receive error when stopOnError
// is set. Main thread.
void OpenIpServer(const TConfigData& config, TServer& server);
void OpenIpClient(const TConfigData& config, TClient& client, bool stopOnError);

}  // namespace tarvex
