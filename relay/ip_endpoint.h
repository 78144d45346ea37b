// The UDP/TCP endpoint kind: a server (a TUDPServer on IpPort, or a
// TTCPServer on IpAddr:IpPort) or a client (UDP or TCP to IpAddr:IpPort).
// Its events become the status lines StatusPrefix + the event's text, its
// data goes to OnBlock. Its local addresses (BindIp when binding, a bound TCP
// server's IpAddr, McastIp) may be names: each opening resolves them, and
// one that does not resolve keeps the endpoint closed until a later opening
// succeeds (relay/endpoint_refusal.h).
#pragma once

#include <memory>
#include <string>

#include "relay/endpoint_refusal.h"
#include "relay/local_address.h"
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
  // Sends on the connection, judged by that send alone: went out when it
  // was written or the server had nobody to send to; NotOpen when the
  // connection was closed; else failed.
  TDelivery Deliver(const TIpData& block) override;
  // "a" on an open client whose peer is known.
  void SendKeepAlive() override;

  // The connection itself, for tests. Any thread.
  const std::shared_ptr<TConnection>& Connection() const { return conn_; }

  // The local addresses of config that this kind uses. Any thread.
  static TLocalAddresses LocalAddresses(TConfigData& config);

 protected:
  void OpenPort() override;

 private:
  const bool stopOnError_;
  const std::shared_ptr<TConnection> conn_;
  TLocalNames names_;          // main thread
  TEndpointRefusal refusal_;   // main thread
};

}  // namespace tarvex
