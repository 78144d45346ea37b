// The real daemon with ten polling receivers (HttpClientGetFreq=1) fetching
// a 15 MiB answer from a local HTTP server, a UDP sender and two TCP senders
// whose peers are down, without a log file, for 120 s (or the seconds
// given): its CPU time, resident memory and threads each second, blocks
// relayed, GETs made and answers counted as not relayed, and how long
// SIGTERM takes. Given another build of the daemon, runs it the same way
// after this one and compares their CPU and peak memory.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/http_test_server.h"
#include "tests/support/loopback.h"
#include "tests/support/proc_stat.h"

namespace {

using tarvex::bench::NowNs;
using tarvex::test::FreePort;
using tarvex::test::RssKb;

constexpr int kPollers = 10;
constexpr size_t kAnswerBytes = 15u << 20;
constexpr int kSeconds = 120;

// The counts that "RECEIVER_n: <count> GET answers not relayed" lines tell.
uint64_t Counted(const std::vector<std::string>& lines) {
  uint64_t sum = 0;
  for (const auto& l : lines) {
    const size_t colon = l.find(": ");
    if (l.rfind("RECEIVER_", 0) == 0 && colon != std::string::npos) sum += std::strtoull(l.c_str() + colon + 2, nullptr, 10);
  }
  return sum;
}

struct TFigures {
  double CpuS = 0;
  long PeakRssKb = 0;
};

// One daemon (the program `binary`) polling server for `seconds`.
TFigures RunDaemon(const std::string& binary, const std::string& ini, tarvex::test::THttpTestServer& server,
                   int seconds) {
  tarvex::bench::TChild daemon({binary, "-f", ini}, {" << inc_"}, {"GET answers not relayed"});
  const pid_t pid = daemon.Pid();
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::vector<long> rss;
  std::vector<int> threads;
  const size_t getsBefore = server.RequestCount();
  // The GET threads live for one request each: ended threads count too.
  const int64_t cpuBeforeMs = tarvex::bench::ProcessCpuMs(pid);
  const int64_t start = NowNs();
  for (int s = 1; s <= seconds; ++s) {
    tarvex::bench::SleepUntilNs(start + int64_t{s} * 1000000000);
    rss.push_back(RssKb(pid));
    threads.push_back(static_cast<int>(tarvex::test::ThreadCount(pid)));
    if (s % 10 == 0)
      std::printf("  %3d s: RSS %6.0f MiB, %3d threads, %6llu blocks relayed, %4zu GETs\n", s, rss.back() / 1024.0,
                  threads.back(), static_cast<unsigned long long>(daemon.Count(0)), server.RequestCount() - getsBefore);
  }
  TFigures f;
  f.CpuS = static_cast<double>(tarvex::bench::ProcessCpuMs(pid) - cpuBeforeMs) / 1000.0;
  f.PeakRssKb = *std::max_element(rss.begin(), rss.end());
  const uint64_t relayed = daemon.Count(0);
  const size_t gets = server.RequestCount() - getsBefore;
  const int64_t stop = NowNs();
  const int status = daemon.Stop(60000);
  const double stopS = static_cast<double>(NowNs() - stop) / 1e9;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t counted = Counted(daemon.KeptLines());

  const auto half = rss.begin() + seconds / 2;
  const auto halfT = threads.begin() + seconds / 2;
  std::printf("%s: %d pollers of %zu MiB at 1 s, LogAct=0, 1 UDP sender, 2 TCP senders down, %d s:\n",
              binary.c_str(), kPollers, kAnswerBytes >> 20, seconds);
  std::printf("  CPU: %.1f s over the %d s (%.0f %% of one core)\n", f.CpuS, seconds, 100.0 * f.CpuS / seconds);
  std::printf("  resident memory: peak %.0f MiB, final %.0f MiB, over the last %d s %.0f..%.0f MiB\n",
              f.PeakRssKb / 1024.0, rss.back() / 1024.0, seconds / 2, *std::min_element(half, rss.end()) / 1024.0,
              *std::max_element(half, rss.end()) / 1024.0);
  std::printf("  threads: %d..%d over the run, %d..%d over the last %d s\n",
              *std::min_element(threads.begin(), threads.end()), *std::max_element(threads.begin(), threads.end()),
              *std::min_element(halfT, threads.end()), *std::max_element(halfT, threads.end()), seconds / 2);
  std::printf("  %llu blocks relayed (%.1f/s), %zu GETs made, %llu answers counted as not relayed\n",
              static_cast<unsigned long long>(relayed), static_cast<double>(relayed) / seconds, gets,
              static_cast<unsigned long long>(counted));
  std::printf("  SIGTERM: ended after %.2f s with status %d\n", stopS, status);
  return f;
}

}  // namespace

// bench_http_poll [seconds [other-tarvex]]: with another build of the
// daemon (an older one, with its libkestrin.so beside it), both run in turn
// against the same server and their CPU and peak memory are compared.
int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : kSeconds;
  const std::string other = argc > 2 ? argv[2] : "";
  const std::string answer(kAnswerBytes, 'a');
  tarvex::test::THttpTestServer server(
      [&](const tarvex::test::THttpRequest&, size_t) { return tarvex::test::THttpAnswer{200, answer}; });
  tarvex::TFd peer = tarvex::bench::BigUdpSocket();
  std::string text = "[General]\nNoOfReceivers=" + std::to_string(kPollers) + "\nNoOfSenders=3\n";
  for (int i = 1; i <= kPollers; ++i) {
    const std::string n = std::to_string(i);
    text += "[Receiver_" + n + "]\nProtocol=4\nbIpServer=0\n[Receiver_Http_" + n + "]\nHttpClientUrl=" +
            server.Url() + "\nHttpClientGetFreq=1\n";
  }
  text += "[Sender_1]\nProtocol=0\nbIpServer=0\nIpAddr=127.0.0.1\nIpPort=" +
          std::to_string(tarvex::test::LocalPort(peer.Get())) + "\n";
  for (const char* n : {"2", "3"})
    text += std::string("[Sender_") + n + "]\nProtocol=1\nbIpServer=0\nIpAddr=127.0.0.1\nIpPort=" +
            std::to_string(FreePort(SOCK_STREAM)) + "\n";
  const std::string ini = tarvex::bench::WriteTempIni("http-poll", text);
  const TFigures mine = RunDaemon(tarvex::bench::BesideSelf("tarvex"), ini, server, seconds);
  if (!other.empty()) {
    const TFigures theirs = RunDaemon(other, ini, server, seconds);
    std::printf("this build against %s: CPU %.1f s vs %.1f s (%+.0f %%), peak memory %.0f vs %.0f MiB\n",
                other.c_str(), mine.CpuS, theirs.CpuS, 100.0 * (mine.CpuS - theirs.CpuS) / theirs.CpuS,
                mine.PeakRssKb / 1024.0, theirs.PeakRssKb / 1024.0);
  }
  tarvex::bench::RemoveTempIni(ini);
  return 0;
}
