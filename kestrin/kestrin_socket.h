// The transport's small pieces: the abstract socket name of an ID, the
// credential check of a peer, an owned descriptor.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>

namespace kestrin {

// First byte of every packet: the kind of message that follows.
constexpr unsigned char kKindText = 1;

// Owns one file descriptor, -1 for none.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() { Reset(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  TFd(TFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TFd& operator=(TFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct TAddress {
  sockaddr_un Addr{};
  socklen_t Len = 0;
};

// The abstract name "kestrin/<euid>/<id>" of an ID. Returns KESTRIN_OK,
// KESTRIN_E_ARG (id NULL) or KESTRIN_E_ID (too long).
int32_t AddressOfId(const char* id, TAddress& out);

// Whether the process at the other end of a connected Unix socket runs
// under this process's effective uid, as the kernel reports it.
bool PeerIsSameUser(int fd);

}  // namespace kestrin
