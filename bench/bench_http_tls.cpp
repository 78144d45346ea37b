// HTTPS receiver benchmark on 127.0.0.1: 50 clients fetch a small file over
// TLS again and again, each request on a new connection, from an HTTP
// server receiver endpoint; then the same while a port probe opens and
// closes a plain TCP connection 10 times a second (each one fails the
// handshake and makes the endpoint replace its daemon). Reports requests
// per second, p50/p99 latency, requests lost (must be 0) and the daemon
// replacements. Stops by itself after the given seconds per phase
// (default 5).
#include <sys/socket.h>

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

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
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
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
