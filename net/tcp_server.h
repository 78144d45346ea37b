// TTCPServer: listens for TCP clients and serves each on its own thread.
#pragma once

#include <string>

#include "net/connection.h"

namespace tarvex {

class TTCPServer : public TServer {
 public:
  // Listens on Host (only when Bind is set; else on 127.0.0.1) and Port.
  TTCPServer(std::string host, std::string port);
  ~TTCPServer() override;

  // To the joined client with that ID, or to every joined client when id < 0
  // (highest slot first). A client whose write fails gets ceError with its
  // ID and is dropped at once; the others are still served. Nothing happens
  // unless the server is Active. Written when at least one client took the
  // bytes, NoPeer when none was there to take them, Failed when every write
  // failed. Any owner thread.
  TSendResult SendBuffer(int32_t id, const void* buffer, int32_t length);
  TSendResult SendString(int32_t id, const std::string& s);
  TSendResult Send(const void* buffer, int32_t length) override;
};

}  // namespace tarvex
