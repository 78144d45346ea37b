// The UDP or TCP endpoint of a receiver or sender, made from its configuration.
#pragma once

#include <memory>

#include "common/proxy_datadefs.h"
#include "net/nxNetwork.h"

namespace tarvex {

// For protUdp/protTcp: a server (bIpServer: a TUDPServer on IpPort, or a
// TTCPServer on IpAddr:IpPort, MaxClients 100000) or a client (UDP or TCP to
// IpAddr:IpPort), wired to the two callbacks; opens nothing. Main thread.
void MakeIpEndpoint(const TConfigData& config, TConnectionOnEvent onEvent, TConnectionOnData onData,
                    std::shared_ptr<TServer>& server, std::shared_ptr<TClient>& client);

}  // namespace tarvex
