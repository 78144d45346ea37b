// HTTP server beside idle connections on 127.0.0.1: 50 clients POST a
// small body again and again, each on a new connection, to a
// TTCPHttpDaemon that hands every body on, while 0, 1,000 and 4,000 other
// connections are open and send nothing. Reports per phase the POSTs
// answered per second, the median and 99th percentile of the time from
// connecting to the end of the answer, and the process's thread count.
// Each phase lasts the given number of seconds (default 5).
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/worker_thread.h"
#include "net/http_daemon.h"
#include "tests/support/loopback.h"
#include "tests/support/proc_stat.h"

using namespace tarvex;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 50;

struct TPhase {
  int64_t Answered = 0;
  int64_t Failed = 0;
  double Seconds = 0;
  std::vector<double> LatencyMs;
};

TPhase RunPhase(int port, double seconds) {
  const std::string request = "POST /in HTTP/1.0\r\nContent-Length: 32\r\n\r\n" + std::string(32, 'b');
  std::mutex m;
  TPhase phase;
  std::atomic<int64_t> answered{0}, failed{0};
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      std::vector<double> mine;
      while (Clock::now() < until) {
        const auto t0 = Clock::now();
        const int status = bench::HttpStatus(port, request);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        (status == 200 ? answered : failed).fetch_add(1);
      }
      std::lock_guard<std::mutex> g(m);
      phase.LatencyMs.insert(phase.LatencyMs.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : clients) t.join();
  phase.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  phase.Answered = answered.load();
  phase.Failed = failed.load();
  return phase;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 10000) {
    std::printf("bench_http_idle: needs 10,000 descriptors, has %llu\n", static_cast<unsigned long long>(lim.rlim_cur));
    return 1;
  }

  THttpServerConfig config;
  config.ListenAddr = 0x7F000001;
  config.HttpUploadAct = true;
  std::atomic<int64_t> bodies{0};
  auto daemon = TTCPHttpDaemon::Create(config);
  daemon->OnHttpDataRecvd = [&](TWorkerThread*, const std::string&) {
    bodies.fetch_add(1);
    return true;
  };
  if (daemon->Listen() != 0 || !daemon->Start()) return 1;
  const int port = daemon->LocalPort();

  std::vector<TFd> idle;
  for (const int count : {0, 1000, 4000}) {
    while (static_cast<int>(idle.size()) < count) idle.push_back(test::TcpConnect(port));
    while (daemon->WaitingConnections() < static_cast<size_t>(count))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const TPhase p = RunPhase(port, seconds);
    std::printf("http beside %d idle connections: %d clients, %.1f s: %.0f POSTs answered/s (%lld failed), "
                "connect to end of answer median %.2f ms, p99 %.2f ms; %zu threads, %zu connections waiting\n",
                count, kClients, p.Seconds, static_cast<double>(p.Answered) / p.Seconds,
                static_cast<long long>(p.Failed), bench::Median(p.LatencyMs), bench::Percentile(p.LatencyMs, 0.99),
                test::ThreadCpuTicks(getpid()).size(), daemon->WaitingConnections());
  }
  idle.clear();
  daemon->Terminate();
  daemon->WaitFor(30000);
  std::printf("http idle: %lld bodies handed on\n", static_cast<long long>(bodies.load()));
  return 0;
}
