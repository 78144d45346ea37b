// The plain TCP stream of one accepted HTTP connection.
#pragma once

#include "net/http_stream.h"
#include "net/socket.h"

namespace tarvex {

class TSocketHttpStream : public THttpStream {
 public:
  // sock holds the accepted descriptor fd and outlives the stream.
  TSocketHttpStream(TBlockSocket& sock, int fd) : sock_(sock), fd_(fd) {}
  int32_t Recv(int timeoutMs, std::string_view& chunk) override;
  int32_t Send(const void* data, size_t len) override;
  void EndOutput() override;
  std::string ErrorText(int32_t code) const override { return TBlockSocket::ErrorText(code); }

 private:
  TBlockSocket& sock_;
  const int fd_;
  TRecvBuffer buf_;
};

}  // namespace tarvex
