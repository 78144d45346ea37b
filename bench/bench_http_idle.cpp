// HTTP server beside idle and hostile connections on 127.0.0.1.
//
// Idle: 50 clients POST a small body again and again, each on a new
// connection, to a TTCPHttpDaemon that hands every body on, while 0, 1,000
// and 4,000 other connections are open and send nothing. Reports per phase
// the POSTs answered per second, the median and 99th percentile of the
// time from connecting to the end of the answer, and the process's thread
// count. Each phase lasts --seconds (default 5).
//
// Slow attacks: the real daemon with a plain and an HTTPS receiver (both
// hand their bodies on to one UDP sender) while 150 TLS clients send one
// byte every 5 s after their handshake, 130 plain clients send a declared
// 4,000,000-byte body at one byte every 5 s and 50 readers take a 10 MB
// file at one byte every 5 s, for 60 s (bench/slow_clients.h). Healthy
// requests go one after another meanwhile: a plain POST, an HTTPS POST and
// a GET of a small file, each given up after --healthy-timeout seconds
// (default 30); the attackers leave on time all the same.
// Reports for each kind the answers by status, the median and worst time
// to the end of the answer, and how many took over 5 s; the daemon's
// threads (before, peak, at the end of the attack, after it) and its peak
// resident memory; whether every healthy body answered 200 reached the
// sender's peer; what the attackers did and the daemon's lines. The run is
// bounded: attack + one healthy timeout + about 20 s. The daemon's bounds
// can be shortened for a run by the TARVEX_HTTP_* variables of
// docs/development.md, which it inherits.
//
//   bench_http_idle [--seconds S] [--only idle|attack] [--attack-seconds A]
//                   [--tls N] [--plain N] [--readers N] [--period-ms P]
//                   [--healthy-timeout T]
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_sampler.h"
#include "bench/bench_support.h"
#include "bench/http_relay_run.h"
#include "bench/slow_clients.h"
#include "common/worker_thread.h"
#include "net/http_daemon.h"
#include "support/test_certs.h"
#include "support/tls_client.h"
#include "tests/support/loopback.h"
#include "tests/support/proc_stat.h"

using namespace tarvex;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 50;

struct TOptions {
  double Seconds = 5;
  std::string Only;
  double AttackSeconds = 60;
  bench::TSlowCounts Counts;
  int HealthyTimeoutS = 30;
};

bool ParseOptions(int argc, char** argv, TOptions& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* v = argv[i + 1];
    if (key == "--seconds") o.Seconds = std::atof(v);
    else if (key == "--only") o.Only = v;
    else if (key == "--attack-seconds") o.AttackSeconds = std::atof(v);
    else if (key == "--tls") o.Counts.Tls = std::atoi(v);
    else if (key == "--plain") o.Counts.Plain = std::atoi(v);
    else if (key == "--readers") o.Counts.Readers = std::atoi(v);
    else if (key == "--period-ms") o.Counts.PeriodMs = std::atoi(v);
    else if (key == "--healthy-timeout") o.HealthyTimeoutS = std::atoi(v);
    else return false;
  }
  return argc % 2 == 1 && (o.Only.empty() || o.Only == "idle" || o.Only == "attack") && o.Seconds > 0 &&
         o.Counts.PeriodMs > 0 && o.HealthyTimeoutS > 0;
}

// ---------------------------------------------------------------------------
// Idle connections beside a TTCPHttpDaemon in this process.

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

int IdleRun(double seconds) {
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

// ---------------------------------------------------------------------------
// Healthy requests to the real daemon under slow attacks.

const char* const kLines[] = {"restart HTTP-Listener", "answered 503", "Connection timed out", "socket error",
                              "Error while accepting SSL connection"};

// One kind of healthy request: its answers by status and their times.
struct THealthy {
  explicit THealthy(const char* name) : Name(name) {}
  const char* Name;
  std::map<int, int> ByStatus;  // 0: no answer within the time-out
  std::vector<double> Ms;
  int Late = 0;  // answered, but only after the attack's end
  void Add(int status, double ms, bool late) {
    ByStatus[status]++;
    Ms.push_back(ms);
    Late += late && status != 0;
  }
  void Print() const {
    if (Ms.empty()) {
      std::printf("  healthy %-10s     0: none started\n", Name);
      return;
    }
    std::string statuses;
    for (const auto& [status, n] : ByStatus)
      statuses += (statuses.empty() ? "" : ", ") + std::to_string(n) + "x " +
                  (status ? std::to_string(status) : std::string("none"));
    int over5 = 0;
    for (const double ms : Ms) over5 += ms > 5000;
    std::printf("  healthy %-10s %5zu: %s; median %.0f ms, worst %.0f ms, %d over 5 s, %d still waiting when "
                "the attack ended\n",
                Name, Ms.size(), statuses.c_str(), bench::Median(Ms), bench::Percentile(Ms, 1.0), over5, Late);
  }
};

int StatusOf(const std::string& answer) {
  return answer.size() >= 12 && answer.compare(0, 9, "HTTP/1.0 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

struct THealthyClient {
  THealthyClient(int plainPort, int tlsPort, int timeoutMs, const test::TTlsClientContext& ctx)
      : PlainPort(plainPort), TlsPort(tlsPort), TimeoutMs(timeoutMs), Ctx(ctx) {}
  const int PlainPort, TlsPort, TimeoutMs;
  const test::TTlsClientContext& Ctx;
  THealthy Plain{"plain POST"}, Https{"HTTPS POST"}, Get{"small GET"};
  std::set<std::string> Answered200;  // bodies answered 200
  int Sent = 0;

  // A plain POST, an HTTPS POST and a GET of the small file, one after
  // another; none is started from until on, and the answer of one that
  // comes later is counted late.
  void Round(int64_t until = INT64_MAX) {
    const std::string plainBody = "healthy plain " + std::to_string(Sent);
    const std::string tlsBody = "healthy tls " + std::to_string(Sent++);
    auto post = [](const std::string& body) {
      return "POST /in HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    auto timed = [until](THealthy& kind, const std::function<int()>& request) {
      const int64_t t0 = bench::NowNs();
      if (t0 >= until) return 0;
      const int status = request();
      kind.Add(status, bench::MsSince(t0), bench::NowNs() > until);
      return status;
    };
    if (timed(Plain, [&] { return bench::HttpStatus(PlainPort, post(plainBody), TimeoutMs); }) == 200)
      Answered200.insert(plainBody);
    if (timed(Https, [&] {
          test::TTlsConnection c(Ctx, TlsPort, TimeoutMs);
          return c.Write(post(tlsBody)) ? StatusOf(c.ReadToEnd()) : 0;
        }) == 200)
      Answered200.insert(tlsBody);
    timed(Get, [&] { return bench::HttpStatus(PlainPort, "GET /small.txt HTTP/1.0\r\n\r\n", TimeoutMs); });
  }
  void Print() const {
    Plain.Print();
    Https.Print();
    Get.Print();
  }
};

bool WaitTlsServing(const test::TTlsClientContext& ctx, int port, int timeoutMs) {
  const int64_t until = bench::NowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
  while (StatusOf(test::TlsRequest(ctx, port, "GET /small.txt HTTP/1.0\r\n\r\n")) != 200) {
    if (bench::NowNs() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

int AttackRun(const TOptions& o) {
  char tmpl[] = "/tmp/bench_http_attack.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const test::TTestCerts certs(dir);
  std::system(("mkdir -p " + dir + "/www").c_str());
  std::ofstream(dir + "/www/small.txt") << std::string(512, 's');
  std::ofstream(dir + "/www/big.bin") << std::string(10 * 1000 * 1000, 'B');
  const int plainPort = test::FreePort(SOCK_STREAM), tlsPort = test::FreePort(SOCK_STREAM);
  const bench::TUdpSink sink("healthy ");
  std::vector<std::string> markers(std::begin(kLines), std::end(kLines));
  auto d = bench::StartHttpRelay(dir,
                                 {{plainPort, dir + "/www", "", "", ""},
                                  {tlsPort, dir + "/www", certs.ServerCert, certs.ServerKey,
                                   test::TTestCerts::kKeyPassword}},
                                 sink.Port(), markers);
  const test::TTlsClientContext ctx(certs.CaCert);
  if (!bench::WaitServing(plainPort, "/small.txt", 20000) || !WaitTlsServing(ctx, tlsPort, 20000)) {
    std::fprintf(stderr, "bench_http_idle: the daemon does not serve\n");
    return 1;
  }
  const pid_t pid = d->Pid();
  const int timeoutMs = o.HealthyTimeoutS * 1000;
  THealthyClient before{plainPort, tlsPort, timeoutMs, ctx};
  before.Round();  // before the attack: the answers' usual time
  THealthyClient healthy{plainPort, tlsPort, timeoutMs, ctx};
  healthy.Sent = before.Sent;
  const size_t threadsBefore = test::ThreadCount(pid);

  std::printf("http slow attacks: %d TLS, %d plain bodies, %d readers, one byte per %d ms, for %.0f s; "
              "healthy requests given up after %d s\n",
              o.Counts.Tls, o.Counts.Plain, o.Counts.Readers, o.Counts.PeriodMs, o.AttackSeconds, o.HealthyTimeoutS);
  std::printf("  before the attack: plain POST %.0f ms, HTTPS POST %.0f ms, small GET %.0f ms; %zu threads, "
              "%ld MiB resident\n",
              before.Plain.Ms[0], before.Https.Ms[0], before.Get.Ms[0], threadsBefore,
              test::RssKb(pid) / 1024);
  size_t threadsEnd = 0;
  long rssEnd = 0, peakThreads = 0, peakRss = 0;
  bench::TSlowClients attack(ctx, tlsPort, plainPort, "/big.bin", o.Counts);
  {
    const bench::TSampler sampler(pid);
    const int64_t t0 = bench::NowNs();
    attack.Start();
    const double rampS = bench::MsSince(t0) / 1000;
    const size_t threadsRamp = test::ThreadCount(pid);
    const int64_t until = t0 + static_cast<int64_t>(o.AttackSeconds * 1e9);
    // The attack ends on time, whatever the healthy requests wait for; one
    // under way then ends with its answer or its time-out.
    std::thread client([&] {
      while (bench::NowNs() < until) healthy.Round(until);
    });
    bench::SleepUntilNs(until);
    threadsEnd = test::ThreadCount(pid);
    rssEnd = test::RssKb(pid);
    attack.Stop();
    client.join();
    peakThreads = sampler.PeakThreads();
    peakRss = sampler.PeakRssKb();
    std::printf("  attackers connected in %.1f s; daemon threads %zu then, %zu at the end of the attack\n", rampS,
                threadsRamp, threadsEnd);
  }
  for (int k = 0; k < bench::TSlowClients::kKinds; ++k) {
    const auto kind = static_cast<bench::TSlowClients::TKind>(k);
    const bench::TSlowReport r = attack.Report(kind);
    std::printf("  attackers, %s: %lld connections (%lld failed), %lld ended by the server, %lld bytes %s\n",
                bench::TSlowClients::Name(kind), static_cast<long long>(r.Opened), static_cast<long long>(r.Failed),
                static_cast<long long>(r.Ended), static_cast<long long>(r.Moved), k == 2 ? "taken" : "sent");
  }
  std::printf("  during the attack:\n");
  healthy.Print();
  // Once the attackers have left, the server is free again.
  THealthyClient after{plainPort, tlsPort, timeoutMs, ctx};
  after.Sent = healthy.Sent;
  after.Round();
  std::printf("  after it: plain POST %.0f ms (%d), HTTPS POST %.0f ms (%d), small GET %.0f ms (%d)\n",
              after.Plain.Ms[0], after.Plain.ByStatus.begin()->first, after.Https.Ms[0],
              after.Https.ByStatus.begin()->first, after.Get.Ms[0], after.Get.ByStatus.begin()->first);
  std::set<std::string> answered = before.Answered200;
  answered.insert(healthy.Answered200.begin(), healthy.Answered200.end());
  answered.insert(after.Answered200.begin(), after.Answered200.end());
  const int64_t drainUntil = bench::NowNs() + 10000000000LL;
  while (sink.Kept().size() < answered.size() && bench::NowNs() < drainUntil)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::vector<std::string> kept = sink.Kept();
  const std::set<std::string> delivered(kept.begin(), kept.end());
  size_t missing = 0;
  for (const auto& body : answered) missing += delivered.count(body) == 0;
  std::printf("  daemon threads: %zu before, peak %ld, %zu at the end of the attack, %zu 2 s after it; "
              "resident memory peak %ld MiB (%ld MiB at the end of the attack)\n",
              threadsBefore, peakThreads, threadsEnd, test::ThreadCount(pid), peakRss / 1024, rssEnd / 1024);
  std::printf("  healthy bodies: %zu answered 200, %zu of them missing at the sender's peer; %zu bodies there "
              "(%zu seen more than once, %zu not answered 200)\n",
              answered.size(), missing, delivered.size(), kept.size() - delivered.size(),
              delivered.size() + missing - answered.size());
  std::string lines;
  for (size_t i = 0; i < markers.size(); ++i)
    lines += (i ? ", " : "") + std::to_string(d->Count(i)) + "x \"" + markers[i] + "\"";
  std::printf("  daemon lines: %s\n", lines.c_str());
  const int status = d->Stop(30000);
  std::printf("  exit status on SIGTERM: %s %d\n", status >= 0 && WIFEXITED(status) ? "exit" : "killed/signal",
              status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : (status >= 0 ? WTERMSIG(status) : -1));
  std::system(("rm -rf " + dir).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  // The first argument alone may give the idle phases' seconds, as before.
  if (argc == 2 && std::atof(argv[1]) > 0) {
    o.Seconds = std::atof(argv[1]);
  } else if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr, "usage: bench_http_idle [--seconds S] [--only idle|attack] [--attack-seconds A] [--tls N] "
                         "[--plain N] [--readers N] [--period-ms P] [--healthy-timeout T]\n");
    return 2;
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 10000) {
    std::printf("bench_http_idle: needs 10,000 descriptors, has %llu\n", static_cast<unsigned long long>(lim.rlim_cur));
    return 1;
  }
  if (o.Only != "attack" && IdleRun(o.Seconds) != 0) return 1;
  if (o.Only != "idle") return AttackRun(o);
  return 0;
}
