/*
 * Shared helpers for the benchmark programs: a monotonic clock with absolute sleeps, percentile
 * and median of samples, temporary config files, a pseudo-terminal master, UDP and HTTP probes,
 * and per-process CPU and context-switch totals read from /proc. Timestamped blocks go out through
 * SendStamp or OfferStamps, pass the relay, and reach a TPeer, whose reader thread turns each
 * block of the current run into a latency under a mutex; Begin starts a run and clears the
 * samples. TChild forks and execs a program with stdout on a pipe, and its reader thread counts
 * lines holding each marker and keeps lines holding a kept text until the pipe closes.
 */
#include "bench/bench_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/loopback.h"

namespace tarvex::bench {

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepUntilNs(int64_t t) {
  timespec ts{static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
  // With TIMER_ABSTIME an interrupted sleep is retried against the same deadline, so the wake time
  // does not drift; a deadline already past returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank without interpolation: index floor(p*n), clamped to the last element, so p=1.0
  // gives the maximum, and 300 samples at 0.99 take index 297. Empty input gives 0.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // An even count averages the two middle values: {1,2,3,10} gives 2.5.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string WriteTempIni(const std::string& name, const std::string& text) {
  std::string dir = "/tmp/bench-" + name + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place inside the string's buffer; on failure the caller gets an
  // empty path.
  if (!mkdtemp(dir.data())) return "";
  const std::string ini = dir + "/relay.ini";
  std::ofstream(ini) << text;
  return ini;
}

void RemoveTempIni(const std::string& ini) {
  unlink(ini.c_str());
  // The file is removed first, because rmdir only removes an empty directory.
  rmdir(ini.substr(0, ini.rfind('/')).c_str());
}

int OpenPtyMaster(std::string* slave) {
  // The master is non-blocking, so writers must wait on POLLOUT when a write fails, as the
  // WriteAll helpers do.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  char name[128];
  if (master < 0) return -1;
  // grantpt and unlockpt must succeed before the slave can be opened; ptsname_r yields the slave
  // path the daemon is configured with.
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    close(master);
    return -1;
  }
  *slave = name;
  return master;
}

TFd BigUdpSocket(int port) {
  TFd fd = test::UdpSocket(port);
  // Asks for a 4 MiB receive buffer so bursts are not dropped before the reader drains them; the
  // kernel may cap the size.
  const int big = 4 << 20;
  setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

int HttpStatus(int port, const std::string& request, int timeoutMs) {
  TFd fd = test::TcpConnect(port);
  if (!fd.Valid()) return 0;
  test::SendAll(fd.Get(), request);
  std::string got;
  char buf[256];
  while (test::WaitReadable(fd.Get(), timeoutMs)) {
    const ssize_t n = recv(fd.Get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // Only a reply of at least 12 bytes starting with "HTTP/1.0 " counts; its status is the number
  // after that prefix, anything else gives 0.
  return got.size() >= 12 && got.compare(0, 9, "HTTP/1.0 ") == 0 ? std::atoi(got.c_str() + 9) : 0;
}

std::string BesideSelf(const std::string& name) {
  // A name with a slash is used as given; a bare name resolves next to the running executable, so
  // "tarvex" beside /opt/b/bench_socat becomes /opt/b/tarvex.
  if (name.find('/') != std::string::npos) return name;
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/') + 1) + name;
}

void SendStamp(int fd, int port, uint32_t run, uint32_t seq) {
  char block[kBlockSize] = {};
  const TStamp s{run, seq, NowNs()};
  std::memcpy(block, &s, kStampSize);
  const sockaddr_in to = test::Loopback(port);
  sendto(fd, block, sizeof block, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void OfferStamps(int fd, int port, double rate, int count, uint32_t run) {
  const int64_t start = NowNs();
  for (int i = 0; i < count; ++i) {
    // Each send is scheduled from start, not from the previous send, so lateness never
    // accumulates: at 400 blocks/s block i goes at start + i*2.5 ms.
    SleepUntilNs(start + static_cast<int64_t>(i * 1e9 / rate));
    SendStamp(fd, port, run, static_cast<uint32_t>(i));
  }
}

// ---------------------------------------------------------------------------

TPeer::TPeer() : fd_(BigUdpSocket()) {
  timeval tv{0, 100000};
  // The 100 ms receive timeout lets Loop see stop_ within about that long after the destructor
  // sets it.
  setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  reader_ = std::thread([this] { Loop(); });
}

TPeer::~TPeer() {
  stop_ = true;
  reader_.join();
}

int TPeer::Port() const { return test::LocalPort(fd_.Get()); }

void TPeer::Begin(uint32_t run) {
  std::lock_guard<std::mutex> g(m_);
  run_ = run;
  // Blocks of an earlier run still in flight are then ignored by Loop, because their Run differs.
  latMs_.clear();
}

int TPeer::Received() {
  std::lock_guard<std::mutex> g(m_);
  return static_cast<int>(latMs_.size());
}

std::vector<double> TPeer::LatenciesMs() {
  std::lock_guard<std::mutex> g(m_);
  return latMs_;
}

void TPeer::Loop() {
  char buf[2048];
  while (!stop_) {
    const ssize_t n = recv(fd_.Get(), buf, sizeof buf, 0);
    // Timeouts and datagrams shorter than a stamp are skipped.
    if (n < static_cast<ssize_t>(kStampSize)) continue;
    const int64_t now = NowNs();
    TStamp s;
    std::memcpy(&s, buf, kStampSize);
    std::lock_guard<std::mutex> g(m_);
    if (s.Run == run_) latMs_.push_back(static_cast<double>(now - s.SentNs) / 1e6);
  }
}

// ---------------------------------------------------------------------------

TChild::TChild(const std::vector<std::string>& argv, std::vector<std::string> markers, std::vector<std::string> kept)
    : markers_(std::move(markers)),
      counts_(new std::atomic<uint64_t>[markers_.size() + 1]),
      keptTexts_(std::move(kept)) {
  // One counter per marker plus one more, all zeroed before the reader thread starts.
  for (size_t i = 0; i <= markers_.size(); ++i) counts_[i] = 0;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // In the child, stdin and stderr go to /dev/null and only stdout reaches the pipe the reader
    // scans.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit after a failed exec keeps the child from running the parent's destructors and atexit
    // handlers.
    _exit(127);
  }
  // Closing the parent's write end lets the reader see end of file once the child's stdout closes.
  close(out[1]);
  reader_ = std::thread([this, fd = out[0]] { ReadLoop(fd); });
}

TChild::~TChild() {
  // Stop sets pid_ to -1, so a later call returns -1 at once; the reader then ends on end of file
  // and is joined.
  Stop(3000);
  if (reader_.joinable()) reader_.join();
}

int TChild::Stop(int timeoutMs) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  pid_t done = 0;
  // Checks every 10 ms after SIGTERM, so 3000 ms gives up to 300 checks; after one last check the
  // child is killed with SIGKILL, reaped, and -1 returned.
  for (int i = 0; i < timeoutMs / 10 && (done = waitpid(pid_, &status, WNOHANG)) == 0; ++i) usleep(10000);
  if (done == 0) done = waitpid(pid_, &status, WNOHANG);
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    status = -1;
  }
  pid_ = -1;
  return status;
}

bool TChild::WaitForCount(size_t i, uint64_t n, int timeoutMs) const {
  const int64_t until = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
  while (Count(i) < n) {
    if (NowNs() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<std::string> TChild::KeptLines() const {
  std::lock_guard<std::mutex> g(keptMutex_);
  return kept_;
}

void TChild::ReadLoop(int fd) {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0, end;
    // Only complete lines are scanned; the unfinished tail stays in pending for the next read.
    while ((end = pending.find('\n', start)) != std::string::npos) {
      const std::string_view line(pending.data() + start, end - start);
      for (size_t i = 0; i < markers_.size(); ++i)
        if (line.find(markers_[i]) != std::string_view::npos) counts_[i]++;
      // A line is kept at most once, however many kept texts it holds.
      for (const auto& text : keptTexts_) {
        if (line.find(text) == std::string_view::npos) continue;
        std::lock_guard<std::mutex> g(keptMutex_);
        kept_.emplace_back(line);
        break;
      }
      start = end + 1;
    }
    pending.erase(0, start);
  }
  close(fd);
}

// ---------------------------------------------------------------------------

TUsage ProcessUsage(pid_t pid) {
  TUsage u;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(base.c_str());
  if (!d) return u;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = base + "/" + e->d_name;
    std::ifstream sched(task + "/schedstat");
    int64_t runNs = 0;
    // The first schedstat field is the thread's time on the CPU in nanoseconds.
    if (sched >> runNs) u.CpuNs += runNs;
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // Wake-ups add voluntary and involuntary switches of every thread present; a thread that
      // exits between two samples takes its counts with it.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        u.Wakeups += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  closedir(d);
  return u;
}

int64_t ProcessCpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The last ')' is used because the command name may itself hold parentheses or spaces.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  // After the command's closing parenthesis: the state is field 3, utime
  // field 14, stime field 15 (both summed over every thread that ran).
  std::istringstream rest(stat.substr(paren + 2));
  std::string field;
  int64_t ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stoll(field);
  // Clock ticks become milliseconds: at 100 ticks a second, 250 ticks give 2500 ms.
  return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

TUsage operator-(const TUsage& a, const TUsage& b) { return {a.CpuNs - b.CpuNs, a.Wakeups - b.Wakeups}; }
TUsage operator+(const TUsage& a, const TUsage& b) { return {a.CpuNs + b.CpuNs, a.Wakeups + b.Wakeups}; }

}  // namespace tarvex::bench
