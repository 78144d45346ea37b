// Helpers shared by the archive sources only: an owned file descriptor and
// the error texts of failed system calls.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "common/archive_util.h"

namespace tarvex::archive_detail {

// Owns one file descriptor; -1 for none.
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

// Throws EArchiveError "<what> "<name>": <system text of err>".
[[noreturn]] inline void ThrowSys(const std::string& what, const std::string& name, int err) {
  throw EArchiveError(what + " \"" + name + "\": " + std::strerror(err));
}

// Writes all of data; throws on failure.
inline void WriteAll(int fd, const void* data, size_t len, const std::string& name) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowSys("cannot write", name, errno);
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

// Reads up to len bytes, fewer only at the end of the file; throws on failure.
inline size_t ReadSome(int fd, void* data, size_t len, const std::string& name) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::read(fd, p + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowSys("cannot read", name, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace tarvex::archive_detail
