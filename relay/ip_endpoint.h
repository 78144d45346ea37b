// The UDP/TCP endpoint kind: a server (a TUDPServer on IpPort, or a
// TTCPServer on IpAddr:IpPort) or a client (UDP or TCP to IpAddr:IpPort).
// Its events become the status lines StatusPrefix + the event's text, its
// data goes to OnBlock. Its local addresses (BindIp when binding, a bound TCP
// server's IpAddr, McastIp) and a client's peer (IpAddr) may be names: an
// opening waits for none of them; one without an answer keeps the endpoint
// closed, and the answer opens it at once (relay/endpoint_refusal.h).
//
// A TCP client's connect completes on the connection's thread: until then
// the endpoint is not open and the check starts no second connect; its
// end is posted to the main thread, where a connect that worked starts the
// worker at once and one that failed (or took over 5 s) is refused.
#pragma once

#include <memory>
#include <string>

#include "relay/address_names.h"
#include "relay/endpoint_refusal.h"
#include "relay/port_endpoint.h"

namespace tarvex {

class TConnection;

class TIpEndpoint final : public TPortEndpoint {
 public:
  // Makes the server or client; opens nothing. A receiver's client ends
  // its connection on a receive error and sends the keep-alive; a sender's
  // UDP client keeps listening for answers. Main thread.
  TIpEndpoint(TEndpointContext context, TEndpointRole role);
  // Frees the connection: it stops calling back before this returns.
  ~TIpEndpoint() override;

  bool IsOpen() const override;
  // Sends on the connection; went out when it recorded no error.
  TDelivery Deliver(const TIpData& block) override;
  // "a" on an open client whose peer is known.
  void SendKeepAlive() override;

  // The connection itself, for tests. Any thread.
  const std::shared_ptr<TConnection>& Connection() const { return conn_; }

  // The addresses of config that this kind may be given as names. Any thread.
  static TNamedAddresses NamedAddresses(TConfigData& config);

 protected:
  void OpenPort() override;

 private:
  // The connection's event, on whichever thread raised it.
  static void OnEvent(const std::weak_ptr<TEndpoint>& self, const std::string& prefix, TConnection* c,
                      int32_t ev);

  // A TCP client's connect ended (code 0: it worked). Main thread.
  void ConnectEnded(int32_t code);
  // A name's look-up ended: opens when it is still closed. Main thread.
  void NameAnswered();

  const bool receiver_;
  // The endpoint, weakly, for the connection's callbacks, which are made
  // before it can hand itself out; set at the first opening.
  const std::shared_ptr<std::weak_ptr<TEndpoint>> self_;
  const std::shared_ptr<TConnection> conn_;
  const std::shared_ptr<TNameLookups> names_;
  TEndpointRefusal refusal_;   // main thread
  std::string connectTo_;      // "address:port" of the connect under way; main thread
};

}  // namespace tarvex
