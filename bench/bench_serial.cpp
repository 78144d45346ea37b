// The real daemon relaying from a serial receiver to a UDP peer, through a
// pseudo-terminal set to the highest speed of the table (4000000 bit/s):
// bytes per second delivered while the far side writes at that line rate,
// the delay from the far side's write to the UDP peer's receive, and the
// daemon's CPU while the serial receiver is idle. Runs about half a minute.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/loopback.h"

namespace {

using tarvex::TFd;
using tarvex::bench::Percentile;
using tarvex::bench::ProcessUsage;
using tarvex::test::LocalPort;
using TClock = std::chrono::steady_clock;

constexpr double kLineBytesPerSec = 4000000.0 / 10;  // 8N1: ten bits a byte

double CpuSeconds(pid_t pid) { return static_cast<double>(ProcessUsage(pid).CpuNs) / 1e9; }

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
    } else {
      pollfd q{fd, POLLOUT, 0};
      poll(&q, 1, 100);
    }
  }
}

// Bytes that arrived at the peer within ms (0: what is there now).
size_t Drain(int fd, int ms) {
  size_t total = 0;
  char buf[65536];
  const auto until = TClock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - TClock::now()).count();
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) return total;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) total += static_cast<size_t>(n);
  }
}

// Voluntary wake-ups of each thread of pid, with what it waits in.
std::map<std::string, std::pair<long, std::string>> ThreadWakeups(pid_t pid) {
  std::map<std::string, std::pair<long, std::string>> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(dir)) {
    std::ifstream status(t.path() / "status");
    std::string line;
    long n = 0;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n = std::stol(line.substr(24));
    std::ifstream wchan(t.path() / "wchan");
    std::string where;
    std::getline(wchan, where);
    out[t.path().filename().string()] = {n, where};
  }
  return out;
}

}  // namespace

int main() {
  std::string slave;
  const int master = tarvex::bench::OpenPtyMaster(&slave);
  if (master < 0) return 1;
  TFd peer = tarvex::bench::BigUdpSocket();

  const std::string ini = tarvex::bench::WriteTempIni(
      "serial", "[General]\nNoOfReceivers=1\nNoOfSenders=1\n[Receiver_1]\nProtocol=2\n[Serial_R_1]\nBaudRate=30\nDevice=" +
                    slave + "\n[Sender_1]\nProtocol=0\nbIpServer=0\nIpAddr=127.0.0.1\nIpPort=" +
                    std::to_string(LocalPort(peer.Get())) + "\n");
  auto daemon = std::make_unique<tarvex::bench::TChild>(
      std::vector<std::string>{tarvex::bench::BesideSelf("tarvex"), "-f", ini});
  const pid_t pid = daemon->Pid();

  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    WriteAll(master, "P", 1);
    up = Drain(peer.Get(), 200) > 0;
  }
  if (!up) {
    std::printf("the daemon did not relay from %s\n", slave.c_str());
    return 1;
  }
  Drain(peer.Get(), 500);

  const double idleSeconds = 10;
  const tarvex::bench::TUsage idle0 = ProcessUsage(pid);
  const auto threads0 = ThreadWakeups(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  const tarvex::bench::TUsage idle = ProcessUsage(pid) - idle0;
  const auto threads1 = ThreadWakeups(pid);
  const double idleCpu = static_cast<double>(idle.CpuNs) / 1e9 / idleSeconds;

  // Delay: one 64-byte message at a time, the next after the previous arrived.
  std::vector<double> delays;
  const std::string msg(64, 'm');
  for (int i = 0; i < 300; ++i) {
    const auto t0 = TClock::now();
    WriteAll(master, msg.data(), msg.size());
    size_t got = 0;
    while (got < msg.size() && TClock::now() - t0 < std::chrono::seconds(2)) {
      pollfd q{peer.Get(), POLLIN, 0};
      char buf[65536];
      if (poll(&q, 1, 100) == 1) got += static_cast<size_t>(std::max<ssize_t>(recv(peer.Get(), buf, sizeof buf, 0), 0));
    }
    if (got >= msg.size()) delays.push_back(std::chrono::duration<double, std::milli>(TClock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Throughput: the far side writes at the line rate, 4000 bytes every 10 ms.
  const double runSeconds = 8;
  std::atomic<bool> done{false};
  std::atomic<size_t> received{0};
  std::thread reader([&] {
    while (!done) received += Drain(peer.Get(), 100);
  });
  const std::string chunk(static_cast<size_t>(kLineBytesPerSec / 100), 'x');
  const double cpu0 = CpuSeconds(pid);
  const auto start = TClock::now();
  size_t written = 0;
  for (int tick = 0; tick < runSeconds * 100; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * tick));
    WriteAll(master, chunk.data(), chunk.size());
    written += chunk.size();
  }
  const double took = std::chrono::duration<double>(TClock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double busyCpu = CpuSeconds(pid) - cpu0;
  done = true;
  reader.join();

  std::printf("serial receiver idle: daemon CPU %.3f %% of one core, %.0f wake-ups/s (main loop included) over %.0f s\n",
              idleCpu * 100, static_cast<double>(idle.Wakeups) / idleSeconds, idleSeconds);
  // The serial read thread is the one waiting in epoll.
  for (const auto& [tid, now] : threads1) {
    const auto before = threads0.find(tid);
    if (before == threads0.end()) continue;
    std::printf("  thread %s waiting in %s: %.1f wake-ups/s\n", tid.c_str(), now.second.c_str(),
                static_cast<double>(now.first - before->second.first) / idleSeconds);
  }
  std::printf("write-to-receive delay, 64-byte messages: median %.2f ms, 99th percentile %.2f ms (%zu/300)\n",
              Percentile(delays, 0.5), Percentile(delays, 0.99), delays.size());
  std::printf("at the line rate of 4000000 bit/s (%.0f bytes/s offered for %.1f s): %.0f bytes/s delivered, "
              "%zu of %zu bytes, daemon CPU %.1f %% of one core\n",
              kLineBytesPerSec, took, static_cast<double>(received.load()) / took, received.load(), written,
              busyCpu / (took + 1.5) * 100);

  daemon.reset();
  close(master);
  tarvex::bench::RemoveTempIni(ini);
  return 0;
}
