// The main thread of the real application while a serial receiver on a
// pseudo-terminal relays lines of 8 bytes at 20/s to a UDP peer, with and
// without a TCP client sender towards a peer that does not answer (a
// listener whose backlog is full, as a host that is down behind a
// firewall): the serial line's way (from the write on the far side to the
// kernel's receive stamp at the UDP peer) and the main loop's longest stall
// (a call posted from another thread every millisecond: the longest one
// waited to run). The application runs in this process, with the 5 s check
// as configured by default. Runs about half a minute.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/tarvex_app.h"
#include "bench/bench_support.h"
#include "common/datetime.h"
#include "common/sync_queue.h"
#include "support/loopback.h"
#include "support/stamped_udp.h"

namespace {

using tarvex::bench::Percentile;

constexpr int kLines = 240;  // 12 s at 20/s: two 5 s checks fall into the run

int64_t RealNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct TResult {
  std::vector<double> WayMs;
  size_t Lost = 0;
  double StallMs = 0;
};

TResult Run(bool blackHole) {
  TResult r;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char slave[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, slave, sizeof slave) != 0)
    return r;
  tarvex::TFd peer = tarvex::test::StampedUdpSocket();
  tarvex::test::TBlackHole hole;
  char dirTemplate[] = "/tmp/bench-main-loop-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const std::string ini = dir + "/relay.ini";
  {
    std::ofstream out(ini);
    out << "[General]\nNoOfReceivers=1\nNoOfSenders=" << (blackHole ? 2 : 1) << "\n"
        << "[Receiver_1]\nProtocol=2\n[Serial_R_1]\nDevice=" << slave << "\n"
        << "[Sender_1]\nProtocol=0\nbIpServer=0\nIpAddr=127.0.0.1\nIpPort=" << tarvex::test::LocalPort(peer.Get())
        << "\n";
    if (blackHole) out << "[Sender_2]\nProtocol=1\nbIpServer=0\nIpAddr=127.0.0.1\nIpPort=" << hole.Port() << "\n";
  }

  tarvex::TTarvex app;
  std::atomic<bool> running{true};
  std::atomic<int64_t> stallNs{0};
  // Probes of the main loop: each posted call notes how long it waited.
  std::thread prober([&] {
    while (running) {
      const int64_t t0 = tarvex::bench::NowNs();
      tarvex::MainQueue().Post([t0, &stallNs] {
        const int64_t waited = tarvex::bench::NowNs() - t0;
        if (waited > stallNs.load()) stallNs.store(waited);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::map<std::string, int64_t> written;
  std::thread writer([&] {
    // The port opens with the start; the lines begin after it settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stallNs.store(0);
    for (int i = 0; i < kLines; ++i) {
      char line[16];
      std::snprintf(line, sizeof line, "l%06d\n", i % 1000000);
      written[line] = RealNs();
      if (write(master, line, 8) != 8) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    r.StallMs = static_cast<double>(stallNs.load()) / 1e6;
    app.RequestStop(SIGTERM);
  });
  app.Run({"-f", ini});
  writer.join();
  running = false;
  prober.join();

  std::map<std::string, double> way;
  for (;;) {
    const tarvex::test::TStamped s = tarvex::test::ReceiveStamped(peer.Get(), 500);
    if (s.Data.empty()) break;
    const auto it = written.find(s.Data);
    if (it != written.end()) way[s.Data] = static_cast<double>(s.Ns - it->second) / 1e6;
  }
  for (const auto& [line, ms] : way) r.WayMs.push_back(ms);
  r.Lost = written.size() - way.size();
  close(master);
  unlink(ini.c_str());
  rmdir(dir.c_str());
  return r;
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  // The application's console goes nowhere; the results to standard error.
  const int console = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(console, STDOUT_FILENO);
  std::fprintf(stderr, "| TCP client sender | serial line's way p50 | p99 | max | lines lost | main loop's longest stall |\n");
  std::fprintf(stderr, "|---|---|---|---|---|---|\n");
  for (const bool blackHole : {false, true}) {
    const TResult r = Run(blackHole);
    std::fprintf(stderr, "| %s | %.2f ms | %.2f ms | %.2f ms | %zu of %d | %.2f ms |\n",
                 blackHole ? "towards a peer that does not answer" : "none", Percentile(r.WayMs, 0.5),
                 Percentile(r.WayMs, 0.99), Percentile(r.WayMs, 1.0), r.Lost, kLines, r.StallMs);
  }
  return 0;
}
