/*
 * Runs a child through SpawnChild, feeds its input in one write, drains its output pipe until end
 * of file or the deadline, then reaps it.
 */
#include "support/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/daemon_process.h"

namespace tarvex::test {

TToolResult RunTool(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                    int timeoutMs) {
  int in = -1, out = -1;
  const pid_t pid = SpawnChild(program, args, "", in, out);
  // Small inputs only: they fit the pipe before the tool reads.
  signal(SIGPIPE, SIG_IGN);
  [[maybe_unused]] const ssize_t written = input.empty() ? 0 : write(in, input.data(), input.size());
  close(in);
  TToolResult r;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{out, POLLIN, 0};
    // A deadline already passed and a poll that times out both count as a timeout; the tool is
    // then killed below.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      timedOut = true;
      break;
    }
    char buf[4096];
    const ssize_t n = read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file (0) or a read error ends the output.
    if (n <= 0) break;
    r.Output.append(buf, static_cast<size_t>(n));
  }
  close(out);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal maps to 128 plus its number: killed by SIGTERM (15) gives 143. On a timeout
  // Status keeps -1.
  if (!timedOut) r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace tarvex::test
