// HTTPS receiver benchmark on 127.0.0.1: 50 clients fetch a small file over
// TLS again and again, each request on a new connection, from an HTTP
// server receiver endpoint; then the same while a port probe opens and
// closes a plain TCP connection 10 times a second (each one fails the
// handshake and makes the endpoint replace its daemon). Reports requests
// per second, p50/p99 latency, requests lost (must be 0) and the daemon
// replacements. Stops by itself after the given seconds per phase
// (default 5). Then the real daemon with an HTTPS receiver takes the given
// number of plain connects (default 20000) as fast as one client makes
// them: reports the growth of its resident memory, each measured after a
// quiet second (target at most 2 MiB), and its exit status on SIGTERM
// (target 0).
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/datadefs_common.h"
#include "common/ip_text.h"
#include "net/http_daemon.h"
#include "relay/endpoint_factory.h"
#include "relay/http_server_endpoint.h"
#include "support/proc_stat.h"
#include "support/test_certs.h"
#include "support/tls_client.h"

using namespace tarvex;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 50;
const std::string kExpected = "HTTP/1.0 200\r\nserved";

void Phase(const char* name, int port, double seconds, const test::TTlsClientContext& ctx, bool probe,
           THttpServerEndpoint& endpoint) {
  std::mutex m;
  std::vector<double> latencies;
  std::atomic<int64_t> lost{0};
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      std::vector<double> mine;
      while (!stop.load()) {
        const auto t0 = Clock::now();
        if (test::TlsRequest(ctx, port, "GET /a.txt\r\n") != kExpected) {
          lost.fetch_add(1);
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::lock_guard<std::mutex> g(m);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  int replaced = 0, probes = 0;
  auto current = endpoint.Daemon();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    if (probe) {
      test::TcpConnect(port);
      ++probes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto d = endpoint.Daemon(); d != current) {
      ++replaced;
      current = d;
    }
  }
  stop.store(true);
  for (auto& t : clients) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("https %s: %d clients, %.1f s: %zu requests (%.0f/s), p50 %.2f ms, p99 %.2f ms, lost %lld, "
              "%d probes, %d daemon replacements seen\n",
              name, kClients, elapsed, latencies.size(), static_cast<double>(latencies.size()) / elapsed,
              bench::Percentile(latencies, 0.5), bench::Percentile(latencies, 0.99),
              static_cast<long long>(lost.load()), probes, replaced);
}

// The real daemon: probes plain connects to its HTTPS port, each of which
// fails its handshake and replaces the receiver's server.
void ProbePhase(const std::string& dir, const test::TTestCerts& certs, int probes) {
  const int port = test::FreePort(SOCK_STREAM);
  const std::string ini = dir + "/probe.ini";
  std::ofstream(ini) << "[General]\nNoOfReceivers=1\nNoOfSenders=1\n[Receiver_1]\nProtocol=4\nbIpServer=1\n"
                        "IpAddr=127.0.0.1\nbLogHex=0\nIpPort="
                     << port << "\n[Receiver_Http_1]\nHttps=1\nHttpRoot=" << dir << "/www\nHttpCertFile="
                     << certs.ServerCert << "\nHttpPrivKey=" << certs.ServerKey
                     << "\nHttpKeyPw=" << test::TTestCerts::kKeyPassword
                     << "\n[Sender_1]\nProtocol=0\nbIpServer=0\nIpAddr=127.0.0.1\nIpPort="
                     << test::FreePort(SOCK_DGRAM) << "\n";
  bench::TChild d({bench::BesideSelf("tarvex"), "-f", ini}, {"Error while accepting SSL connection"});
  const test::TTlsClientContext ctx(certs.CaCert);
  for (int i = 0; i < 2000 && test::TlsRequest(ctx, port, "GET /a.txt\r\n") != kExpected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  uint64_t sent = 0;
  // Each probe is served once it has its line; then a quiet second.
  auto probe = [&](int n) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) test::TcpConnect(port);
    const double connecting = std::chrono::duration<double>(Clock::now() - t0).count();
    sent += static_cast<uint64_t>(n);
    const bool all = d.WaitForCount(0, sent, 600000);
    const double served = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("https probes: %d plain connects in %.1f s (%.0f/s), %s after %.1f s\n", n, connecting,
                n / connecting, all ? "all served" : "NOT all served", served);
  };
  probe(1000);
  const long before = test::RssKb(d.Pid());
  probe(probes);
  const long after = test::RssKb(d.Pid());
  const bool stillServes = test::TlsRequest(ctx, port, "GET /a.txt\r\n") == kExpected;
  const int status = d.Stop(30000);
  std::printf("https probes: resident memory %ld KiB before, %ld KiB after: %+ld KiB (target <= 2048); "
              "serves afterwards: %s; exit status on SIGTERM: %s %d (target exit 0)\n",
              before, after, after - before, stillServes ? "yes" : "NO",
              status >= 0 && WIFEXITED(status) ? "exit" : "killed/signal",
              status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : (status >= 0 ? WTERMSIG(status) : -1));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const int probes = argc > 2 ? std::atoi(argv[2]) : 20000;
  char tmpl[] = "/tmp/bench_http_tls.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const test::TTestCerts certs(dir);
  std::system(("mkdir -p " + dir + "/www").c_str());
  std::ofstream(dir + "/www/a.txt") << "served";

  LogQueue.Open();
  TEndpointContext ctx;
  InitConfigData(ctx.Config);
  ctx.Config.Protocol = protHttp;
  ctx.Config.bIpServer = true;
  THttpServerConfig& h = ctx.Config.HttpServer;
  uint32_t ip = 0;
  TextToIp("127.0.0.1", ip);
  h.ListenAddr = static_cast<int32_t>(ip);
  h.ListenPort = test::FreePort(SOCK_STREAM);
  h.Https = true;
  h.HttpRoot = dir + "/www";
  h.HttpCertFile = certs.ServerCert;
  h.HttpPrivKey = certs.ServerKey;
  h.HttpKeyPw = test::TTestCerts::kKeyPassword;
  ctx.StatusPrefix = "RECEIVER_0: ";
  auto endpoint = std::dynamic_pointer_cast<THttpServerEndpoint>(MakeEndpoint(TEndpointRole::Receiver, ctx));
  endpoint->Open();
  while (!endpoint->IsOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const test::TTlsClientContext client(certs.CaCert);

  Phase("plain load", h.ListenPort, seconds, client, false, *endpoint);
  Phase("with port probe 10/s", h.ListenPort, seconds, client, true, *endpoint);

  endpoint->Close();
  TWorkerThread::WaitForAll(30000);
  ProbePhase(dir, certs, probes);
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
