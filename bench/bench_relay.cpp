// The real daemon on one UDP-to-UDP path: the ceiling that the send pacing
// allows, measured as the rate delivered under overload (10 blocks a pass,
// a full 1 ms after each block, 10 ms between passes: nominally 500
// blocks/s, about 445 with real sleeps), the loss at 450 blocks/s and at
// shares of the measured ceiling, the latency that the relay adds, the CPU
// time per relayed block and the CPU use of an idle daemon. Runs about a
// minute and a half.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/loopback.h"

namespace {

using tarvex::test::FreePort;
using tarvex::test::LocalPort;
using tarvex::test::Loopback;

using tarvex::bench::NowNs;
using tarvex::bench::Percentile;
using tarvex::bench::SleepUntilNs;

// CPU time of a process in seconds.
double CpuSeconds(pid_t pid) { return static_cast<double>(tarvex::bench::ProcessUsage(pid).CpuNs) / 1e9; }

// Received sequence numbers with their arrival times.
struct TPeer {
  int fd = -1;
  std::mutex m;
  std::vector<std::pair<uint32_t, int64_t>> got;
  std::atomic<bool> stop{false};
  std::thread reader;

  void Start() {
    reader = std::thread([this] {
      char buf[2048];
      while (!stop) {
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 4) continue;
        const int64_t t = NowNs();
        uint32_t seq;
        std::memcpy(&seq, buf, 4);
        std::lock_guard<std::mutex> g(m);
        got.emplace_back(seq, t);
      }
    });
  }
  std::vector<std::pair<uint32_t, int64_t>> Take() {
    std::lock_guard<std::mutex> g(m);
    return std::move(got);
  }
};

struct TRun {
  int sent = 0;
  int received = 0;
  double deliveredPerSec = 0;
  double cpuSeconds = 0;
  std::vector<double> latencyMs;
};

// Offers `rate` blocks/s of 32 bytes for `seconds`, then waits for the queue
// to drain; sequence numbers continue across runs.
TRun Offer(int client, int inPort, TPeer& peer, pid_t pid, double rate, double seconds, uint32_t& seq) {
  TRun r;
  std::vector<int64_t> sentAt;
  const uint32_t first = seq;
  const sockaddr_in to = Loopback(inPort);
  char block[32] = {};
  const double cpu0 = CpuSeconds(pid);
  const int64_t start = NowNs();
  const auto count = static_cast<int>(rate * seconds);
  for (int i = 0; i < count; ++i) {
    SleepUntilNs(start + static_cast<int64_t>(i * 1e9 / rate));
    std::memcpy(block, &seq, 4);
    sentAt.push_back(NowNs());
    sendto(client, block, sizeof block, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ++seq;
    ++r.sent;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the queue holds at most 101 blocks
  r.cpuSeconds = CpuSeconds(pid) - cpu0;
  int64_t firstAt = 0, lastAt = 0;
  for (const auto& [s, t] : peer.Take()) {
    if (s < first || s >= first + static_cast<uint32_t>(count)) continue;
    if (!r.received) firstAt = t;
    lastAt = t;
    ++r.received;
    r.latencyMs.push_back(static_cast<double>(t - sentAt[s - first]) / 1e6);
  }
  if (r.received > 1) r.deliveredPerSec = (r.received - 1) / (static_cast<double>(lastAt - firstAt) / 1e9);
  return r;
}

}  // namespace

int main() {
  char dirTemplate[] = "/tmp/bench-relay-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  TPeer peer;
  const tarvex::TFd peerFd = tarvex::bench::BigUdpSocket();
  peer.fd = peerFd.Get();
  const int inPort = FreePort();
  const std::string ini = dir + "/relay.ini";
  std::ofstream(ini) << "[General]\nNoOfReceivers=1\nNoOfSenders=1\n"
                     << "[Receiver_1]\nProtocol=0\nbIpServer=1\nIpAddr=127.0.0.1\nIpPort=" << inPort << "\n"
                     << "[Sender_1]\nProtocol=0\nbIpServer=0\nIpAddr=127.0.0.1\nIpPort=" << LocalPort(peer.fd)
                     << "\n";

  const std::string daemon = tarvex::bench::BesideSelf("tarvex");
  int in[2];
  if (pipe(in) != 0) return 1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(in[0], 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(daemon.c_str(), daemon.c_str(), "-f", ini.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  peer.Start();
  const tarvex::TFd clientFd = tarvex::bench::BigUdpSocket();
  const int client = clientFd.Get();

  // Up: a probe gets through.
  uint32_t seq = 0;
  bool up = false;
  const sockaddr_in to = Loopback(inPort);
  for (int i = 0; i < 50 && !up; ++i) {
    char probe[32] = {};
    std::memcpy(probe, &seq, 4);
    ++seq;
    sendto(client, probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    up = !peer.Take().empty();
  }
  if (!up) {
    std::printf("the daemon %s did not relay\n", daemon.c_str());
    kill(pid, SIGKILL);
    return 1;
  }

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idleSeconds = 8;
  const double idle0 = CpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  const double idleCpu = (CpuSeconds(pid) - idle0) / idleSeconds;

  const TRun light = Offer(client, inPort, peer, pid, 50, 10, seq);
  // Offered well above the nominal ceiling, the sender delivers at its real one.
  const TRun over = Offer(client, inPort, peer, pid, tarvex::bench::kNominalCeiling * 1.3, 8, seq);
  const double ceiling = over.deliveredPerSec;
  std::printf("ceiling of the send pacing: %.1f blocks/s measured, %.0f nominal (UDP to UDP, 32-byte blocks)\n",
              ceiling, tarvex::bench::kNominalCeiling);
  std::printf("overload at %.0f blocks/s: %d of %d delivered, the rest dropped\n",
              tarvex::bench::kNominalCeiling * 1.3, over.received, over.sent);
  std::printf("idle daemon: %.2f %% of one core\n", idleCpu * 100);
  std::printf("added latency at 50 blocks/s: median %.2f ms, 99th percentile %.2f ms (%d/%d delivered)\n",
              Percentile(light.latencyMs, 0.5), Percentile(light.latencyMs, 0.99), light.received, light.sent);

  double bestLossFree = 0;
  for (double rate : {tarvex::bench::kBelowCeiling, ceiling * 0.95, ceiling * 0.98, ceiling}) {
    const TRun r = Offer(client, inPort, peer, pid, rate, 8, seq);
    const int lost = r.sent - r.received;
    // The idle share of the run is taken off, so the figure is what relaying adds.
    const double busy = std::max(0.0, r.cpuSeconds - idleCpu * (8 + 1.5));
    std::printf("offered %5.1f blocks/s (%5.1f %% of the ceiling): %d sent, %d lost, CPU %.1f us per relayed block\n",
                rate, rate / ceiling * 100, r.sent, lost, r.received ? busy / r.received * 1e6 : 0.0);
    if (lost == 0) bestLossFree = std::max(bestLossFree, rate);
  }
  std::printf("highest loss-free offered rate tried: %.1f blocks/s (%.1f %% of the ceiling)\n", bestLossFree,
              bestLossFree / ceiling * 100);

  peer.stop = true;
  peer.reader.join();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  unlink(ini.c_str());
  rmdir(dir.c_str());
  return 0;
}
