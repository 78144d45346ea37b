// HTTP server benchmark on 127.0.0.1: 50 clients POST a small body again and
// again, each on a new connection (one request per connection), to a
// TTCPHttpDaemon that hands every body on. Reports POST requests per second,
// the time from sending a request to seeing its connection end, the time
// from the end of the answer to the end of the connection, and the peak
// thread count and resident memory under load. Then 50 clients fetch a
// 1 GiB file (sparse) from HttpRoot at once: the bytes each got, and the
// peak resident memory of the process, which must not grow with the file.
// Stops by itself after the given number of seconds (default 5) for the
// POST phase; the file phase ends when every client has its file.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_sampler.h"
#include "bench/bench_support.h"
#include "common/ip_text.h"
#include "net/http_daemon.h"
#include "tests/support/loopback.h"

using namespace tarvex;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 50;
const std::string kAnswer = "HTTP/1.0 200\r\n\r\n";

struct TSample {
  double RequestToEndMs;
  double AnswerToEndMs;
};

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// One POST on a new connection; false when the answer was not the expected one.
bool OnePost(int port, const std::string& request, TSample& s) {
  TFd fd = test::TcpConnect(port);
  if (!fd.Valid()) return false;
  const auto sent = Clock::now();
  test::SendAll(fd.Get(), request);
  std::string got;
  Clock::time_point answered{};
  char buf[256];
  for (;;) {
    if (!test::WaitReadable(fd.Get(), 10000)) return false;
    const ssize_t n = recv(fd.Get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.size() >= kAnswer.size() && answered == Clock::time_point{}) answered = Clock::now();
  }
  const auto ended = Clock::now();
  if (got != kAnswer) return false;
  s.RequestToEndMs = Ms(sent, ended);
  s.AnswerToEndMs = Ms(answered, ended);
  return true;
}

// 50 clients fetch one file of fileSize bytes at once, reading it in small
// pieces; reports their bytes and the process's peak resident memory.
int FileRun(THttpServerConfig config, int64_t fileSize) {
  char tmpl[] = "/tmp/bench_http_file.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/big.bin";
  {
    TFd f(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    if (!f.Valid() || ::ftruncate(f.Get(), fileSize) != 0) return 1;  // sparse: no disk space needed
  }
  config.HttpRoot = dir;
  auto daemon = TTCPHttpDaemon::Create(config);
  daemon->Start();
  while (daemon->LocalPort() == 0 && !daemon->Finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int port = daemon->LocalPort();
  const long rssBefore = bench::ProcStatus("VmRSS");
  std::atomic<int64_t> whole{0}, bytes{0};
  const auto start = Clock::now();
  {
    bench::TSampler sampler;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        TFd fd = test::TcpConnect(port);
        test::SendAll(fd.Get(), "GET /big.bin HTTP/1.0\r\n\r\n");
        int64_t got = 0;
        char buf[16384];
        while (test::WaitReadable(fd.Get(), 60000)) {
          const ssize_t n = recv(fd.Get(), buf, sizeof buf, 0);
          if (n <= 0) break;
          got += n;
        }
        bytes.fetch_add(got);
        if (got > fileSize) whole.fetch_add(1);  // the header block and every byte of the file
      });
    }
    for (auto& t : clients) t.join();
    const double elapsed = Ms(start, Clock::now()) / 1000.0;
    std::printf("http file: %d clients fetched a %.0f MiB file at once in %.1f s (%.0f MiB/s): %lld of them whole\n",
                kClients, static_cast<double>(fileSize) / 1048576.0, elapsed,
                static_cast<double>(bytes.load()) / 1048576.0 / elapsed, static_cast<long long>(whole.load()));
    std::printf("http file: peak RSS %.1f MiB (%.1f MiB before), peak threads %ld\n",
                static_cast<double>(sampler.PeakRssKb()) / 1024.0, static_cast<double>(rssBefore) / 1024.0,
                sampler.PeakThreads());
  }
  daemon->Terminate();
  daemon->WaitFor(30000);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  THttpServerConfig config;
  uint32_t ip = 0;
  TextToIp("127.0.0.1", ip);
  config.ListenAddr = static_cast<int32_t>(ip);
  config.HttpUploadAct = true;
  std::atomic<int64_t> handedOn{0};
  auto daemon = TTCPHttpDaemon::Create(config);
  daemon->OnHttpDataRecvd = [&](TWorkerThread*, const std::string&) {
    handedOn.fetch_add(1);
    return true;
  };
  daemon->OnLogNotify = [](TWorkerThread*, PLogListEntry l) { std::printf("daemon: %s\n", l->Msg.c_str()); };
  daemon->Start();
  while (daemon->LocalPort() == 0 && !daemon->Finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int port = daemon->LocalPort();
  if (port == 0) return 1;

  const std::string body(64, 'x');
  const std::string request = "POST /in HTTP/1.0\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const long baseThreads = bench::ProcStatus("Threads");
  std::mutex m;
  std::vector<double> toEnd, answerToEnd;
  std::atomic<int64_t> failed{0};
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  {
    bench::TSampler sampler;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        std::vector<double> a, b;
        TSample s{};
        while (Clock::now() < until) {
          if (!OnePost(port, request, s)) {
            failed.fetch_add(1);
            continue;
          }
          a.push_back(s.RequestToEndMs);
          b.push_back(s.AnswerToEndMs);
        }
        std::lock_guard<std::mutex> g(m);
        toEnd.insert(toEnd.end(), a.begin(), a.end());
        answerToEnd.insert(answerToEnd.end(), b.begin(), b.end());
      });
    }
    for (auto& t : clients) t.join();
    const double elapsed = Ms(start, Clock::now()) / 1000.0;
    std::printf("http: %d clients, %.1f s: %zu POST requests answered (%.0f/s), %lld failed, %lld bodies handed on\n",
                kClients, elapsed, toEnd.size(), static_cast<double>(toEnd.size()) / elapsed,
                static_cast<long long>(failed.load()), static_cast<long long>(handedOn.load()));
    std::printf("http: request sent -> connection ended: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                bench::Percentile(toEnd, 0.5), bench::Percentile(toEnd, 0.99), bench::Percentile(toEnd, 1.0));
    std::printf("http: answer complete -> connection ended: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                bench::Percentile(answerToEnd, 0.5), bench::Percentile(answerToEnd, 0.99),
                bench::Percentile(answerToEnd, 1.0));
    std::printf("http: peak threads %ld (%ld before, %d of them client threads), peak RSS %.1f MiB\n",
                sampler.PeakThreads(), baseThreads, kClients, static_cast<double>(sampler.PeakRssKb()) / 1024.0);
  }
  daemon->Terminate();
  daemon->WaitFor(30000);
  return FileRun(config, argc > 2 ? std::atoll(argv[2]) : (1LL << 30));
}
