#include "net/http_socket_stream.h"

#include <sys/socket.h>

#include "common/datetime.h"

namespace tarvex {

// One receive, whose wait the reader has already cut to the deadline.
int32_t TSocketHttpStream::Recv(int timeoutMs, int64_t, std::string_view& chunk) {
  size_t len = 0;
  const int32_t rc = sock_.RecvPacket(timeoutMs, buf_, len);
  if (rc == 0) chunk = std::string_view(reinterpret_cast<const char*>(buf_.Data()), len);
  return rc;
}

int32_t TSocketHttpStream::Send(const void* data, size_t len) {
  return sock_.SendBuffer(data, len, nullptr, MonotonicMs() + sendTimeoutMs_);
}

// The descriptor stays open until the socket object closes it; the peer
// sees the end of the stream now.
void TSocketHttpStream::EndOutput() { ::shutdown(fd_, SHUT_WR); }

}  // namespace tarvex
