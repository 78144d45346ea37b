// What the benchmark programs share: a monotonic clock, a peer that records
// the datagrams it gets, a child process whose console lines are counted,
// and the kernel's own accounting of a process (CPU time and wake-ups).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace tarvex::bench {

int64_t NowNs();
void SleepUntilNs(int64_t t);
// The p-quantile (0..1) of v; 0 when v is empty.
double Percentile(std::vector<double> v, double p);
double Median(std::vector<double> v);

// A UDP socket on 127.0.0.1 (port 0: any free one) with a receive buffer
// large enough that no burst of the benchmarks is lost in the kernel.
TFd BigUdpSocket(int port = 0);

// Sends an HTTP request on a new connection to 127.0.0.1:port and gives the
// status code of the answer; 0 when none came within timeoutMs of silence.
int HttpStatus(int port, const std::string& request, int timeoutMs = 10000);

// A pseudo-terminal playing a serial line: its master end, non-blocking,
// for the benchmark to speak on, and in *slave the path the daemon opens.
// -1 when none could be made.
int OpenPtyMaster(std::string* slave);

// Writes text as relay.ini into a new directory /tmp/bench-<name>-XXXXXX;
// its path. RemoveTempIni removes the file and the directory.
std::string WriteTempIni(const std::string& name, const std::string& text);
void RemoveTempIni(const std::string& ini);

// A program beside this benchmark (the built daemon), or argv0 itself when
// it holds a slash.
std::string BesideSelf(const std::string& name);

// Datagrams that carry a run number, a sequence number and their send time.
struct TStamp {
  uint32_t Run = 0;
  uint32_t Seq = 0;
  int64_t SentNs = 0;
};
constexpr size_t kStampSize = sizeof(TStamp);
// The benchmarks' datagram size.
constexpr size_t kBlockSize = 64;

// What one sender carries: 10 blocks a pass, a full 1 ms after each and
// 10 ms between passes, nominally 500 blocks/s; every sleep overruns a
// little (about 0.1 ms), and bench_relay measures about 445 on an 8-core
// VM (kSendCeiling). kBelowCeiling is the rate offered as "just below the
// ceiling"; a run of 10 s or less loses nothing at it even where the
// ceiling is a little lower, as the sender's queue holds 101 blocks.
constexpr double kNominalCeiling = 500.0;
constexpr double kSendCeiling = 445.0;
constexpr double kBelowCeiling = 450.0;
// Sends one kBlockSize datagram carrying a stamp of now from fd to port.
void SendStamp(int fd, int port, uint32_t run, uint32_t seq);
// Offers count stamped datagrams to port at rate blocks/s from fd, on an
// absolute schedule.
void OfferStamps(int fd, int port, double rate, int count, uint32_t run);

// Receives on its own socket and keeps, for the current run, the arrival
// latency of every datagram. Started by the constructor, stopped by the
// destructor.
class TPeer {
 public:
  TPeer();
  ~TPeer();
  int Port() const;
  // Starts a new run: earlier datagrams no longer count.
  void Begin(uint32_t run);
  int Received();
  std::vector<double> LatenciesMs();

 private:
  void Loop();
  TFd fd_;
  std::mutex m_;
  uint32_t run_ = 0;
  std::vector<double> latMs_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// A child process with standard input from /dev/null and standard output
// read by a thread that counts the lines holding each of the given markers
// and keeps those holding one of the kept texts. The destructor ends it
// (SIGTERM, then SIGKILL) and waits for it.
class TChild {
 public:
  TChild(const std::vector<std::string>& argv, std::vector<std::string> markers = {},
         std::vector<std::string> kept = {});
  ~TChild();
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  pid_t Pid() const { return pid_; }
  // Sends SIGTERM and waits up to timeoutMs: the exit status as waitpid
  // gives it, or -1 when the process had to be killed.
  int Stop(int timeoutMs);
  // Lines so far that hold markers[i].
  uint64_t Count(size_t i) const { return counts_[i].load(); }
  // Waits up to timeoutMs until Count(i) reaches n.
  bool WaitForCount(size_t i, uint64_t n, int timeoutMs) const;
  // The lines so far that hold one of the kept texts.
  std::vector<std::string> KeptLines() const;

 private:
  void ReadLoop(int fd);
  pid_t pid_ = -1;
  std::vector<std::string> markers_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  const std::vector<std::string> keptTexts_;
  mutable std::mutex keptMutex_;
  std::vector<std::string> kept_;
  std::thread reader_;
};

// The kernel's accounting of a process, summed over its threads.
struct TUsage {
  int64_t CpuNs = 0;   // run time (per-thread schedstat: ns, not 10 ms ticks)
  int64_t Wakeups = 0; // voluntary + involuntary context switches
};
TUsage ProcessUsage(pid_t pid);
// The CPU time (user + system) of process pid in ms, threads that have
// ended included, which ProcessUsage cannot see: a server that starts a
// thread per request is measured whole. At the kernel's tick (10 ms).
int64_t ProcessCpuMs(pid_t pid);
TUsage operator-(const TUsage& a, const TUsage& b);
TUsage operator+(const TUsage& a, const TUsage& b);

}  // namespace tarvex::bench
