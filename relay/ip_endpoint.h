// The UDP/TCP endpoint kind: a server (a TUDPServer on IpPort, or a
// TTCPServer on IpAddr:IpPort) or a client (UDP or TCP to IpAddr:IpPort).
// Its events become the status lines StatusPrefix + the event's text, its
// data goes to OnBlock. Its local addresses (BindIp when binding, a bound TCP
// server's IpAddr, McastIp) may be names: each opening resolves them, and
// one that does not resolve keeps the endpoint closed until a later opening
// succeeds. An opening that fails (bind, listen, join, connect) is told
// through the same rule, with what it tried and the system's reason, and
// its "Error" line once per reason (relay/endpoint_refusal.h).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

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

  // An opening failed: tried is what it tried with its address ("connect
  // to 127.0.0.1:5000"), code the system's error. One "Error" line and one
  // line "<prefix><tried>: <reason>; stays closed" while the reason stays
  // the same. Main thread; a failure found on another thread is posted here.
  void RefuseOpening(const std::string& tried, int32_t code);

 protected:
  void OpenPort() override;

 private:
  const bool stopOnError_;
  const std::shared_ptr<TConnection> conn_;
  TLocalNames names_;          // main thread
  TEndpointRefusal refusal_;   // main thread
  // The thread inside the connection's Open() right now: the error event
  // it raises there is told by RefuseOpening instead.
  const std::shared_ptr<std::atomic<std::thread::id>> opener_ =
      std::make_shared<std::atomic<std::thread::id>>();
};

}  // namespace tarvex
