// Helpers shared by the archive sources only: the error texts of failed
// system calls and whole writes.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "common/archive_util.h"
#include "common/unique_fd.h"

namespace tarvex::archive_detail {


// Throws EArchiveError "<what> "<name>": <system text of err>".
[[noreturn]] inline void ThrowSys(const std::string& what, const std::string& name, int err) {
  throw EArchiveError(what + " \"" + name + "\": " + std::strerror(err));
}

// Writes all of data; throws on failure.
inline void WriteAll(int fd, const void* data, size_t len, const std::string& name) {
  if (const int err = tarvex::WriteAll(fd, data, len); err != 0) ThrowSys("cannot write", name, err);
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
