// HTTP receiver under overload on 127.0.0.1: 50 clients POST 32-byte bodies
// as fast as they can (one request per connection) to an HTTP server
// receiver whose only sender is a UDP sender. Every body answered 200 must
// reach the sender's peer; the others are answered 503. Reports the
// answers per second of each kind and the datagrams delivered. Stops by
// itself after the given number of seconds (default 5). Then the real
// daemon with an HTTP receiver at its descriptor limit while 100
// connections wait: reports its CPU use over the given seconds (target
// under 2 % of a core), beside its use idle before, and whether it serves
// again once the limit is raised.
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "common/datadefs_common.h"
#include "common/worker_thread.h"
#include "relay/cl_listener.h"
#include "relay/cl_sender.h"
#include "tests/support/loopback.h"
#include "tests/support/proc_stat.h"

using namespace tarvex;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 50;

// The real daemon at its descriptor limit with 100 connections waiting.
void DescriptorLimitPhase(double seconds) {
  char tmpl[] = "/tmp/bench_http_overload.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const int port = test::FreePort(SOCK_STREAM);
  const std::string ini = dir + "/relay.ini";
  std::ofstream(ini) << "[General]\nNoOfReceivers=1\nNoOfSenders=1\n[Receiver_1]\nProtocol=4\nbIpServer=1\n"
                        "IpAddr=127.0.0.1\nbLogHex=0\nIpPort="
                     << port << "\n[Receiver_Http_1]\nHttpUploadAct=1\n[Sender_1]\nProtocol=0\nbIpServer=0\n"
                        "IpAddr=127.0.0.1\nIpPort="
                     << test::FreePort(SOCK_DGRAM) << "\n";
  bench::TChild d({bench::BesideSelf("tarvex"), "-f", ini}, {"HTTP-Thread accept error"});
  const std::string body(32, 'b');
  const std::string request = "POST /in HTTP/1.0\r\nContent-Length: 32\r\n\r\n" + body;
  for (int i = 0; i < 2000 && bench::HttpStatus(port, request) != 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The daemon's CPU use in % of a core and its wake-ups over the given seconds.
  auto measure = [&](int64_t& wakeups) {
    const bench::TUsage u0 = bench::ProcessUsage(d.Pid());
    const int64_t t0 = bench::NowNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const bench::TUsage used = bench::ProcessUsage(d.Pid()) - u0;
    wakeups = used.Wakeups;
    return 100.0 * static_cast<double>(used.CpuNs) / static_cast<double>(bench::NowNs() - t0);
  };
  // The same daemon idle, for comparison; its handler has been freed by then.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int64_t idleWakeups = 0;
  const double idle = measure(idleWakeups);
  rlimit old{};
  prlimit(d.Pid(), RLIMIT_NOFILE, nullptr, &old);
  const rlimit low{static_cast<rlim_t>(test::FirstFreeFd(d.Pid())), old.rlim_max};
  prlimit(d.Pid(), RLIMIT_NOFILE, &low, nullptr);
  std::vector<TFd> waiting;
  for (int i = 0; i < 100; ++i) waiting.push_back(test::TcpConnect(port));
  const bool said = d.WaitForCount(0, 1, 10000);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int64_t limitWakeups = 0;
  const double atLimit = measure(limitWakeups);
  const uint64_t lines = d.Count(0);
  prlimit(d.Pid(), RLIMIT_NOFILE, &old, nullptr);
  const int64_t r0 = bench::NowNs();
  int status = 0;
  while ((status = bench::HttpStatus(port, request)) != 200 && bench::NowNs() - r0 < 30000000000LL)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string again = status == 200 ? "after " + std::to_string((bench::NowNs() - r0) / 1000000) + " ms" : "NOT";
  std::printf("http idle, %.1f s: daemon CPU %.2f %% of a core, %lld wake-ups\n", seconds, idle,
              static_cast<long long>(idleWakeups));
  std::printf("http at the descriptor limit, 100 connections waiting, %.1f s: daemon CPU %.2f %% of a core "
              "(target < 2 %%), %lld wake-ups; %s, %llu line(s); served again %s\n",
              seconds, atLimit, static_cast<long long>(limitWakeups), said ? "said so" : "NOT said",
              static_cast<unsigned long long>(lines), again.c_str());
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  LogQueue.Open();
  TFd peer = bench::BigUdpSocket();
  std::atomic<int64_t> delivered{0};
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    char buf[2048];
    while (reading.load())
      if (test::WaitReadable(peer.Get(), 100) && recv(peer.Get(), buf, sizeof buf, 0) > 0) delivered.fetch_add(1);
  });

  std::vector<PSenderEntry> senders;
  TThreadList<PIpData> returns;
  TThreadList<PIpcMsg> ipcMsgs;
  auto s = std::make_unique<TSenderEntry>();
  InitConfigData(s->Config);
  s->Config.IpPort = test::LocalPort(peer.Get());
  s->Queue = std::make_shared<TIpDataList>();
  s->Obj = TProxySender::Create(0, s->Config, s->Queue, returns);
  senders.push_back(std::move(s));
  senders[0]->Obj->Open();

  TConfigData r;
  InitConfigData(r);
  r.Protocol = protHttp;
  r.bIpServer = true;
  r.bLogHex = false;
  const int port = test::FreePort(SOCK_STREAM);
  r.IpPort = port;
  r.HttpServer.ListenAddr = 0x7F000001;
  r.HttpServer.ListenPort = port;
  r.HttpServer.HttpUploadAct = true;
  auto receiver = TProxyListener::Create(0, r, senders, returns, ipcMsgs);
  receiver->Open();
  while (!receiver->IsActive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const std::string body(32, 'b');
  const std::string request = "POST /in HTTP/1.0\r\nContent-Length: 32\r\n\r\n" + body;
  std::atomic<int64_t> ok{0}, refused{0}, other{0};
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (Clock::now() < until) {
        const int status = bench::HttpStatus(port, request);
        (status == 200 ? ok : status == 503 ? refused : other).fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // What was admitted drains from the queue.
  const auto drainUntil = Clock::now() + std::chrono::seconds(10);
  while (delivered.load() < ok.load() && Clock::now() < drainUntil)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  receiver->Close();
  reading.store(false);
  reader.join();
  std::printf("http overload: %d clients, %.1f s: %lld answered 200 (%.0f/s), %lld answered 503 (%.0f/s), %lld other\n",
              kClients, elapsed, static_cast<long long>(ok.load()), static_cast<double>(ok.load()) / elapsed,
              static_cast<long long>(refused.load()), static_cast<double>(refused.load()) / elapsed,
              static_cast<long long>(other.load()));
  std::printf("http overload: %lld datagrams delivered to the UDP sender's peer (answered 200 - delivered = %lld)\n",
              static_cast<long long>(delivered.load()), static_cast<long long>(ok.load() - delivered.load()));
  {
    std::lock_guard<std::mutex> g(GlobalLock);
    senders.clear();
  }
  TWorkerThread::WaitForAll(30000);
  DescriptorLimitPhase(seconds);
  return 0;
}
