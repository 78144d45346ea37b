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

}  // namespace tarvex
