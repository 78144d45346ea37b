#include "app/console.h"

#include <unistd.h>

#include <cerrno>

namespace tarvex {

void ConsoleWriteLine(const std::string& text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed console must not stop the relay
    off += static_cast<size_t>(n);
  }
}

}  // namespace tarvex
