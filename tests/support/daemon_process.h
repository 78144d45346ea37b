// Runs the real tarvex binary as a child process for end-to-end tests:
// its standard output and error are collected line by line, its standard
// input can be written and closed.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::test {

// The built daemon, beside the test programs.
std::string TarvexBinary();

// Starts program with args (argv[1..]) in the working directory cwd (empty:
// the current one), its standard output and error on one pipe; stdinFd and
// stdoutFd receive our ends. Returns the child's pid; throws when it cannot.
pid_t SpawnChild(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                 int& stdinFd, int& stdoutFd);

class TDaemonProcess {
 public:
  // Starts program with args (argv[1..]) in the working directory cwd
  // (empty: the current one). Without readOutput nobody reads its output
  // until StartReading(), as when it prints into a pipe nobody reads.
  TDaemonProcess(const std::vector<std::string>& args, const std::string& cwd = "",
                 const std::string& program = TarvexBinary(), bool readOutput = true);
  ~TDaemonProcess();
  TDaemonProcess(const TDaemonProcess&) = delete;
  TDaemonProcess& operator=(const TDaemonProcess&) = delete;

  // Waits until a line containing text has been printed; true when it has.
  bool WaitForLine(const std::string& text, int timeoutMs = 10000);
  // Waits until the count of lines containing text reaches n.
  bool WaitForCount(const std::string& text, size_t n, int timeoutMs = 10000);
  // Every line printed so far (without line ends).
  std::vector<std::string> Lines();
  size_t CountLines(const std::string& text);
  // Everything printed so far, byte for byte.
  std::string Output();

  void StartReading();
  pid_t Pid() const { return pid_; }
  // Sends signo to the process.
  void Signal(int signo);

  void WriteStdin(const std::string& data);
  void CloseStdin();
  // Waits for the process to end by itself; true with its exit status.
  bool WaitExit(int timeoutMs, int* status = nullptr);
  // Ends the process (SIGTERM, then SIGKILL) and waits for it.
  void Kill();
  bool Running();

 private:
  void ReadLoop();

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string output_;
  bool exited_ = false;
  bool outputEnded_ = false;  // the reader met the end of the output pipe
  int status_ = 0;
};

}  // namespace tarvex::test
