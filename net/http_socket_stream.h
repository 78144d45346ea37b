// The plain TCP stream of one accepted HTTP connection.
#pragma once

#include "net/http_stream.h"
#include "net/socket.h"

namespace tarvex {

class TSocketHttpStream : public THttpStream {
 public:
  // sock holds the accepted descriptor fd and outlives the stream; a send
  // ends with a time-out when the peer takes nothing for sendTimeoutMs.
  TSocketHttpStream(TBlockSocket& sock, int fd, int sendTimeoutMs)
      : sock_(sock), fd_(fd), sendTimeoutMs_(sendTimeoutMs) {}
  int32_t Recv(int timeoutMs, int64_t deadlineMs, std::string_view& chunk) override;
  int32_t Send(const void* data, size_t len) override;
  void EndOutput() override;
  std::string ErrorText(int32_t code) const override { return TBlockSocket::ErrorText(code); }

 private:
  TBlockSocket& sock_;
  const int fd_;
  const int sendTimeoutMs_;
  TRecvBuffer buf_;
};

}  // namespace tarvex
