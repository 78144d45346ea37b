/*
 * Starts a child program with its standard input on one pipe and its standard output and error
 * together on another, then collects that output on a reader thread into output_. mutex_ guards
 * output_ and outputEnded_, and cv_ is woken after each chunk and once more at the end of the
 * output. The waiting methods re-scan the whole collected text for matching lines after each
 * wake-up. Exit is found by polling waitpid. The destructor kills the child, drains what is left
 * in the pipe and fails the running test when a sanitizer report is found.
 */
#include "support/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace tarvex::test {

std::string TarvexBinary() { return std::string(TARVEX_BIN_DIR) + "/tarvex"; }

pid_t SpawnChild(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                 int& stdinFd, int& stdoutFd) {
  int in[2], out[2];
  // The close-on-exec flag keeps stray pipe ends out of the new program; dup2 clears that flag on
  // 0, 1 and 2, so only those three survive execv.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // The argument array is built before fork so the child only calls dup2, chdir, execv and _exit;
  // the strings in argv must outlive execv.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // In the child, exit status 126 means chdir failed and 127 means execv failed; WaitExit reports
  // these like any other status.
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(program.c_str(), cargv.data());
    _exit(127);
  }
  // The parent must close the child's ends, or read() on the output pipe would never see the end
  // of the output.
  close(in[0]);
  close(out[1]);
  stdinFd = in[1];
  stdoutFd = out[0];
  return pid;
}

TDaemonProcess::TDaemonProcess(const std::vector<std::string>& args, const std::string& cwd,
                               const std::string& program, bool readOutput) {
  pid_ = SpawnChild(program, args, cwd, stdinFd_, stdoutFd_);
  if (readOutput) StartReading();
}

void TDaemonProcess::StartReading() {
  // The joinable check makes a second call do nothing; the constructor, a test, and the destructor
  // may all call it.
  if (!reader_.joinable()) reader_ = std::thread([this] { ReadLoop(); });
}

void TDaemonProcess::Signal(int signo) {
  // Once the child has been reaped its pid may belong to another process, so no signal is sent
  // then.
  if (pid_ > 0 && !exited_) kill(pid_, signo);
}

TDaemonProcess::~TDaemonProcess() {
  // Killing first makes the pipe reach its end, so the reader started or left running here
  // finishes and join returns.
  Kill();
  StartReading();  // whatever is left, up to the end of the output
  if (reader_.joinable()) reader_.join();
  // A sanitizer build of the daemon reports on its output; such a report
  // fails the test that ran it.
  const std::string out = Output();
  for (const char* mark : {"Sanitizer", "runtime error:"}) {
    const size_t at = out.find(mark);
    // The excerpt starts up to 200 bytes before the mark and is at most 4000 bytes long.
    if (at != std::string::npos)
      ADD_FAILURE() << "the daemon reported a sanitizer finding:\n" << out.substr(at > 200 ? at - 200 : 0, 4000);
  }
  if (stdinFd_ >= 0) close(stdinFd_);
  if (stdoutFd_ >= 0) close(stdoutFd_);
}

void TDaemonProcess::ReadLoop() {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(stdoutFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // 0 means every writer has closed the pipe; any other error also ends the loop, and both cases
    // mark the output as ended.
    if (n <= 0) break;
    {
      std::lock_guard<std::mutex> g(mutex_);
      output_.append(buf, static_cast<size_t>(n));
    }
    cv_.notify_all();
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    outputEnded_ = true;
  }
  cv_.notify_all();
}

std::vector<std::string> TDaemonProcess::Lines() {
  std::string out = Output();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n') {
      std::string l = out.substr(start, i - start);
      // "a\r\nb" yields {"a", "b"}: a CR before the LF is dropped, and an unterminated last piece
      // is still a line.
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(std::move(l));
      start = i + 1;
    }
  }
  if (start < out.size()) lines.push_back(out.substr(start));
  return lines;
}

size_t TDaemonProcess::CountLines(const std::string& text) {
  size_t n = 0;
  for (const auto& l : Lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

std::string TDaemonProcess::Output() {
  std::lock_guard<std::mutex> g(mutex_);
  return output_;
}

bool TDaemonProcess::WaitForCount(const std::string& text, size_t n, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The count is taken before each wait, so text that is already present returns at once; a
    // spurious wake-up only triggers another count.
    if (CountLines(text) >= n) return true;
    std::unique_lock<std::mutex> lk(mutex_);
    if (cv_.wait_until(lk, until) == std::cv_status::timeout) {
      lk.unlock();
      // One last count after the time-out catches output that arrived just before it.
      return CountLines(text) >= n;
    }
  }
}

bool TDaemonProcess::WaitForLine(const std::string& text, int timeoutMs) {
  return WaitForCount(text, 1, timeoutMs);
}

void TDaemonProcess::WriteStdin(const std::string& data) {
  if (stdinFd_ < 0) return;
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = write(stdinFd_, data.data() + off, data.size() - off);
    // Writing stops quietly at the first write that fails or writes nothing.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void TDaemonProcess::CloseStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

bool TDaemonProcess::WaitExit(int timeoutMs, int* status) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!exited_) {
    // status_ keeps the status, so later calls return it without calling waitpid again.
    const pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process has ended, but what it wrote last may still sit in the pipe:
  // callers read the output next, so wait until the reader has taken it all.
  {
    std::unique_lock<std::mutex> g(mutex_);
    // This waits at least 5 s beyond now even when timeoutMs is 0, so output written just before
    // the exit is complete when the caller reads it.
    cv_.wait_until(g, std::max(until, std::chrono::steady_clock::now() + std::chrono::seconds(5)),
                   [this] { return outputEnded_; });
  }
  if (status) *status = status_;
  return true;
}

// A time-out of 0 makes a single non-blocking waitpid check.
bool TDaemonProcess::Running() { return !WaitExit(0); }

void TDaemonProcess::Kill() {
  if (pid_ <= 0 || exited_) return;
  kill(pid_, SIGTERM);
  // SIGTERM gets 5 s to take effect; SIGKILL cannot be caught, so the second wait should succeed.
  if (!WaitExit(5000)) {
    kill(pid_, SIGKILL);
    WaitExit(10000);
  }
}

}  // namespace tarvex::test
