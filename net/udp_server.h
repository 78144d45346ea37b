// TUDPServer: receives datagrams on Port and answers whoever sent the last one.
#pragma once

#include <cstdint>
#include <string>

#include "net/connection.h"

namespace tarvex {

class TUDPServer : public TServer {
 public:
  // Binds BindIp (only when Bind is set; else 127.0.0.1) and Port; its Host
  // reads "0.0.0.0" and plays no part.
  explicit TUDPServer(std::string port);
  ~TUDPServer() override;

  // One datagram to the sender of the last datagram received, once one has
  // come (PeerKnown); else nothing at all (NoPeer). A failed write raises
  // ceError and the server stays open. Any owner thread.
  TSendResult SendBuffer(const void* buffer, int32_t length);
  TSendResult SendString(const std::string& s);
  TSendResult Send(const void* buffer, int32_t length) override;
  // One datagram to ip:port, which also becomes the address of later
  // SendBuffer calls until the next datagram arrives. Needs Active only.
  void SendTo(const void* buffer, int32_t length, uint32_t ip, int32_t port);
};

}  // namespace tarvex
