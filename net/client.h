// TClient: a TCP or UDP client connection to Host and Port.
#pragma once

#include <memory>
#include <string>

#include "net/connection.h"

namespace tarvex {

class TClient : public TConnection {
 public:
  // A TCP client (StopOnError stays true).
  TClient(std::string host, std::string port);
  static std::unique_ptr<TClient> Create(std::string host, std::string port);
  // A UDP client (StopOnError true until SetStopOnError changes it).
  static std::unique_ptr<TClient> CreateUdp(std::string host, std::string port);
  ~TClient() override;

  // To the peer (UDP: one datagram to the destination) when Active and
  // PeerKnown, else nothing at all (NotOpen: a client's peer is known once
  // it is open). A failed write raises ceError and closes the connection.
  // Any owner thread.
  TSendResult SendBuffer(const void* buffer, int32_t length);
  TSendResult SendString(const std::string& s);
  TSendResult Send(const void* buffer, int32_t length) override;

 private:
  TClient(bool tcp, std::string host, std::string port);
};

}  // namespace tarvex
