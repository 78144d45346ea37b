/*
 * Opens a pseudo-terminal master and talks on it in loops bound by deadlines: the master is
 * non-blocking, so Write and Read wait through poll and give up when their time is spent instead
 * of blocking.
 */
#include "support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>

namespace tarvex::test {

TPtyPair::TPtyPair() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {
  // On any failure the master is closed and path_ stays empty, which is how Path() reports it.
  if (!master_.Valid() || grantpt(master_.Get()) != 0 || unlockpt(master_.Get()) != 0) {
    master_.Reset();
    return;
  }
  char name[128];
  if (ptsname_r(master_.Get(), name, sizeof name) == 0) path_ = name;
}

bool TPtyPair::Write(const std::string& data) {
  size_t done = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done < data.size() && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::write(master_.Get(), data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{master_.Get(), POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return done == data.size();
}

std::string TPtyPair::Read(size_t n, int timeoutMs) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{master_.Get(), POLLIN, 0};
    // A poll that times out or is interrupted just loops back, where the deadline check ends it.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    // Never asks for more than is still missing, so at most n bytes come back.
    const ssize_t got = ::read(master_.Get(), buf, std::min(sizeof buf, n - out.size()));
    if (got > 0)
      out.append(buf, static_cast<size_t>(got));
    else if (got < 0 && errno != EAGAIN && errno != EINTR)
      // No terminal end open (yet, or any more): wait and look again.
      ::poll(nullptr, 0, 10);
  }
  return out;
}

// SIZE_MAX bytes are never reached, so only the deadline ends the read.
std::string TPtyPair::ReadFor(int ms) { return Read(SIZE_MAX, ms); }

}  // namespace tarvex::test
