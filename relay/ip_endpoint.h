// The UDP/TCP endpoint kind: a server (a TUDPServer on IpPort, or a
// TTCPServer on IpAddr:IpPort) or a client (UDP or TCP to IpAddr:IpPort).
// Its events become the status lines StatusPrefix + the event's text, its
// data goes to OnBlock. A local address that is not dotted IPv4 text keeps
// it closed, told once.
#pragma once

#include <memory>
#include <string>

#include "relay/port_endpoint.h"

namespace tarvex {

class TConnection;

class TIpEndpoint final : public TPortEndpoint {
 public:
  // Makes the server or client; opens nothing. A client ends its connection
  // on a receive error when stopOnError is set (receivers). Main thread.
  TIpEndpoint(TEndpointContext context, bool stopOnError);
  // Frees the connection: it stops calling back before this returns.
  ~TIpEndpoint() override;

  bool IsOpen() const override;
  // Sends on the connection; went out when it recorded no error.
  TDelivery Deliver(const TIpData& block) override;
  // "a" on an open client whose peer is known.
  void SendKeepAlive() override;

  // The connection itself, for tests. Any thread.
  const std::shared_ptr<TConnection>& Connection() const { return conn_; }

 protected:
  void OpenPort() override;

 private:
  std::string AddressRefusal() const;

  const bool stopOnError_;
  const std::shared_ptr<TConnection> conn_;
  bool refused_ = false;  // main thread
};

}  // namespace tarvex
