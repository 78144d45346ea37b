#include "app/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace tarvex {
namespace {

class TConsole {
 public:
  // text: one or more whole lines, each ended by '\n'; lines: their number.
  void Write(std::string text, uint64_t lines) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!opened_) Open();
    if (!pending_.empty() && !Put(pending_)) {
      dropped_ += lines;
      return;
    }
    if (dropped_ > 0) {
      text.insert(0, "Console : " + std::to_string(dropped_) + " lines dropped\n");
      dropped_ = 0;
    }
    pending_ = std::move(text);
    Put(pending_);
  }

 private:
  // Finds a way to write standard output without blocking. The flag must
  // not go on the shared descriptor itself, which a shell or supervisor
  // may use after us: pipes and terminals get a description of their own.
  void Open() {
    opened_ = true;
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
      socket_ = true;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) {
        fd_ = fd;
      } else {
        pollFirst_ = true;
      }
    }
  }

  // Writes what it can of text without blocking and removes that part;
  // true when all of it went out. A console that is gone takes everything.
  bool Put(std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      if (pollFirst_) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1) break;
      }
      const ssize_t n = socket_ ? ::send(fd_, text.data() + off, text.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL)
                                : ::write(fd_, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        off = text.size();
        break;
      }
      off += static_cast<size_t>(n);
    }
    text.erase(0, off);
    return text.empty();
  }

  std::mutex mutex_;
  bool opened_ = false;
  int fd_ = STDOUT_FILENO;
  bool socket_ = false;
  bool pollFirst_ = false;
  std::string pending_;  // the unwritten rest of the lines begun last
  uint64_t dropped_ = 0;
};

// Never destroyed: threads may still print while the process ends.
TConsole& Console() {
  static auto* console = new TConsole;
  return *console;
}

}  // namespace

void ConsoleWriteLine(const std::string& text) { Console().Write(text + '\n', 1); }

void ConsoleWriteLines(std::string lines, uint64_t count) {
  if (count > 0) Console().Write(std::move(lines), count);
}

}  // namespace tarvex
