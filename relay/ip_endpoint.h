// The UDP/TCP endpoint kind: a server (a TUDPServer on IpPort, or a
// TTCPServer on IpAddr:IpPort) or a client (UDP or TCP to IpAddr:IpPort).
// Its events become the status lines StatusPrefix + the event's text, its
// data goes to OnBlock. Its local addresses (BindIp when binding, a bound TCP
// server's IpAddr, McastIp) and a client's peer (IpAddr) may be names: an
// opening waits for none of them; one without an answer keeps the endpoint
// closed, and the answer opens it at once. An opening that fails (bind,
// listen, join, connect) is told through the same rule, with what it tried
// and the system's reason, and its "Error" line once per reason
// (relay/endpoint_refusal.h).
//
// A TCP client's connect completes on the connection's thread: until then
// the endpoint is not open and the check starts no second connect; its
// end is posted to the main thread with the number of its opening, where a
// connect that worked starts the worker at once (unless the check started
// one for this opening already) and one that failed (or took over 5 s) is
// refused. The end of an earlier opening is ignored. An error of a
// connection that was established is no failed connect: it is told as
// "Error" and, once per connection, "<prefix>disconnected from
// host:port: <reason>".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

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
  // Sends on the connection, judged by that send alone: delivered when it
  // was written or the server had nobody to send to; the peer takes none
  // when the connection was closed or a client's write failed (which
  // closes it); failed when a server's clients all failed, or a datagram
  // is too large.
  TDelivery Deliver(const TIpData& block) override;
  // "a" on an open client whose peer is known.
  void SendKeepAlive() override;

  // The connection itself, for tests. Any thread.
  const std::shared_ptr<TConnection>& Connection() const { return conn_; }

  // The addresses of config that this kind may be given as names. Any thread.
  static TNamedAddresses NamedAddresses(TConfigData& config);

  // An opening failed: tried is what it tried with its address ("connect
  // to 127.0.0.1:5000"), code the system's error. One "Error" line and one
  // line "<prefix><tried>: <reason>; stays closed" while the reason stays
  // the same. Main thread; a failure found on another thread is posted here.
  void RefuseOpening(const std::string& tried, int32_t code);

 protected:
  void OpenPort() override;

 private:
  // What the connection's callbacks share with the endpoint.
  struct TLink {
    std::weak_ptr<TEndpoint> Self;  // set at the first opening
    // The thread inside the connection's Open() right now: the error event
    // it raises there is told by RefuseOpening instead.
    std::atomic<std::thread::id> Opener;
  };
  // What the events of one opening share.
  struct TOpeningState {
    uint64_t Number = 0;
    std::string Peer;                  // "host:port" of a client
    std::atomic<bool> Connected{false};  // its connect worked
    std::atomic<bool> LossTold{false};   // its disconnect line was told
  };
  // The connection's event, on whichever thread raised it.
  static void OnEvent(TLink& link, const std::string& prefix, TOpeningState& opening, TConnection* c,
                      int32_t ev);
  // The connect of that opening ended (code 0: it worked). Main thread.
  void ConnectEnded(uint64_t opening, int32_t code);
  // A name's look-up ended: opens when it is still closed. Main thread.
  void NameAnswered();

  const bool receiver_;
  // Made before the endpoint can hand itself out to the callbacks.
  const std::shared_ptr<TLink> link_;
  const std::shared_ptr<TConnection> conn_;
  const std::shared_ptr<TNameLookups> names_;
  TEndpointRefusal refusal_;   // main thread
  std::string connectTo_;      // what the connect under way tries; main thread
  uint64_t opening_ = 0;       // the number of the latest opening; main thread
};

}  // namespace tarvex
