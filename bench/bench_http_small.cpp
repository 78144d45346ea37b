// Small requests to the real daemon's HTTP server on 127.0.0.1, each on a
// new connection (no keep-alive), from 50 clients at once: first POSTs of
// a 32-byte body (handed on to a UDP sender), then GETs of a 512-byte file.
// Reports per phase the answers per second by status, and the daemon's
// CPU time (user + system, threads that ended included) per 1,000 answers,
// with its peak thread count; for the POSTs, the bodies that reached the
// sender's peer (every one answered 200 must). A body the sender's queue
// has no room for is answered 503: the relay sends about 450 blocks a
// second, so a POST rate above that is mostly 503s.
//
//   bench_http_small [--seconds S] [--clients N] [--daemon-cpus LIST]
//                    [--client-cpus LIST]
// S seconds per phase (default 10); LIST in taskset's form ("2,3"): the
// daemon and this program's clients then run on those CPUs only.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_sampler.h"
#include "bench/bench_support.h"
#include "bench/http_relay_run.h"
#include "tests/support/loopback.h"

using namespace tarvex;

namespace {

struct TOptions {
  double Seconds = 10;
  int Clients = 50;
  std::string DaemonCpus, ClientCpus;
};

bool ParseOptions(int argc, char** argv, TOptions& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--seconds") o.Seconds = std::atof(value);
    else if (key == "--clients") o.Clients = std::atoi(value);
    else if (key == "--daemon-cpus") o.DaemonCpus = value;
    else if (key == "--client-cpus") o.ClientCpus = value;
    else return false;
  }
  return argc % 2 == 1 && o.Seconds > 0 && o.Clients > 0;
}

struct TCounts {
  std::atomic<int64_t> Ok{0}, Refused{0}, Other{0}, Failed{0};
  int64_t Answered() const { return Ok + Refused + Other; }
};

// Clients send request on new connections for the given seconds; prints
// what was answered and what it cost the daemon.
void Phase(const char* name, int port, const std::string& request, const TOptions& o, pid_t daemon,
           const bench::TUdpSink* sink) {
  TCounts c;
  const int64_t sunk0 = sink ? sink->Count() : 0;
  const int64_t cpu0 = bench::ProcessCpuMs(daemon);
  const int64_t t0 = bench::NowNs();
  const int64_t until = t0 + static_cast<int64_t>(o.Seconds * 1e9);
  {
    const bench::TSampler sampler(daemon);
    std::vector<std::thread> clients;
    for (int i = 0; i < o.Clients; ++i) {
      clients.emplace_back([&] {
        while (bench::NowNs() < until) {
          const int status = bench::HttpStatus(port, request);
          (status == 200 ? c.Ok : status == 503 ? c.Refused : status == 0 ? c.Failed : c.Other).fetch_add(1);
        }
      });
    }
    for (auto& t : clients) t.join();
    const double s = static_cast<double>(bench::NowNs() - t0) / 1e9;
    const int64_t cpuMs = bench::ProcessCpuMs(daemon) - cpu0;
    const int64_t answered = c.Answered();
    std::printf("http small %s: %d clients, %.1f s, no keep-alive: %lld answered (%.0f/s): %lld 200, %lld 503, "
                "%lld other, %lld without answer; daemon CPU %.2f s, %.1f ms per 1,000 answers; "
                "peak %ld threads, %ld MiB resident\n",
                name, o.Clients, s, static_cast<long long>(answered), static_cast<double>(answered) / s,
                static_cast<long long>(c.Ok.load()), static_cast<long long>(c.Refused.load()),
                static_cast<long long>(c.Other.load()), static_cast<long long>(c.Failed.load()),
                static_cast<double>(cpuMs) / 1000, answered ? 1000.0 * static_cast<double>(cpuMs) / static_cast<double>(answered) : 0.0,
                sampler.PeakThreads(), sampler.PeakRssKb() / 1024);
  }
  if (!sink) return;
  // What was admitted drains from the sender's queue at its pace.
  const int64_t drainUntil = bench::NowNs() + 10000000000LL;
  while (sink->Count() - sunk0 < c.Ok.load() && bench::NowNs() < drainUntil)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t sunk = sink->Count() - sunk0;
  std::printf("http small %s: %lld bodies at the sender's peer (answered 200 - delivered = %lld)\n", name,
              static_cast<long long>(sunk), static_cast<long long>(c.Ok.load() - sunk));
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr, "usage: bench_http_small [--seconds S] [--clients N] [--daemon-cpus LIST] [--client-cpus LIST]\n");
    return 2;
  }
  if (!o.ClientCpus.empty() && !bench::PinSelf(o.ClientCpus)) {
    std::fprintf(stderr, "bench_http_small: cannot run on CPUs %s\n", o.ClientCpus.c_str());
    return 2;
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  char tmpl[] = "/tmp/bench_http_small.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::system(("mkdir -p " + dir + "/www").c_str());
  std::ofstream(dir + "/www/small.txt") << std::string(512, 's');
  const bench::TUdpSink sink;
  const int port = test::FreePort(SOCK_STREAM);
  {
    const auto d = bench::StartHttpRelay(dir, {{port, dir + "/www", "", "", ""}}, sink.Port(), {}, o.DaemonCpus);
    if (!bench::WaitServing(port, "/small.txt", 20000)) {
      std::fprintf(stderr, "bench_http_small: the daemon does not serve\n");
      return 1;
    }
    std::printf("http small: daemon on CPUs %s, clients on CPUs %s\n",
                o.DaemonCpus.empty() ? "any" : o.DaemonCpus.c_str(), o.ClientCpus.empty() ? "any" : o.ClientCpus.c_str());
    Phase("POST", port, "POST /in HTTP/1.0\r\nContent-Length: 32\r\n\r\n" + std::string(32, 'b'), o, d->Pid(), &sink);
    Phase("GET", port, "GET /small.txt HTTP/1.0\r\n\r\n", o, d->Pid(), nullptr);
  }
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
