// An owned file descriptor, and the one loop that writes a whole buffer to
// a descriptor. Header-only: the IPC library uses it too.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tarvex {

// Owns one file descriptor (-1 for none) and closes it when released.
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
  // Closes and reports the result of close(2) (write-back errors show here).
  int Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_ = -1;
};

// Writes all len bytes of data to fd, going on after signals and short
// writes; done counts the bytes that went out. Returns 0, or the errno (or
// the wait's code) that ended it. When fd would block (EAGAIN) or took
// nothing, waitWritable() is asked: it returns 0 once fd may take more, or
// the code to end with. A socket is written with send(MSG_NOSIGNAL |
// MSG_DONTWAIT): a peer that went away gives EPIPE instead of a signal, and
// a full send buffer goes to waitWritable instead of blocking. Any thread.
template <class TWaitWritable>
int WriteAll(int fd, const void* data, size_t len, bool socket, size_t& done, TWaitWritable&& waitWritable) {
  const char* p = static_cast<const char*>(data);
  done = 0;
  while (done < len) {
    const ssize_t n = socket ? ::send(fd, p + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                             : ::write(fd, p + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (const int code = waitWritable(); code != 0) return code;
  }
  return 0;
}

// The same for a descriptor in blocking mode (a file): one that would
// block all the same, or takes nothing, ends it with EAGAIN.
inline int WriteAll(int fd, const void* data, size_t len) {
  size_t done = 0;
  return WriteAll(fd, data, len, false, done, [] { return EAGAIN; });
}

}  // namespace tarvex
