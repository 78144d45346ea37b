// Each sender paces itself, measured from outside on loopback:
//
//  busy:   one UDP path (64-byte datagrams) at 400 blocks/s while every core
//          runs a busy loop at normal priority (one process per core),
//          tarvex and `socat -u UDP4-RECV UDP4-SENDTO` in turn within the
//          same run: delivered share and added latency (p50, p99);
//  fanout: one UDP receiver copying to 1, 4 and 8 UDP senders at 100 and
//          400 blocks/s: each sender's delivered share (lowest and mean);
//  silent: one receiver, an HTTP POST sender whose server accepts and never
//          answers, and a UDP sender at 100 blocks/s: delivered share and
//          delay at the UDP peer, and the time a STATISTICS request waits
//          for its answer (asked every 100 ms);
//  gaps:   one UDP path offered 800 blocks/s, more than a sender carries,
//          quiet and with every core busy: the spacing that the sender's
//          peer sees, from the kernel's receive stamps (SO_TIMESTAMPNS):
//          gaps inside a pass (under 5 ms) and between passes (p50, p5,
//          min),
//          the least longest gap of any 11 blocks in a row (a lower bound
//          of the gap between passes, whatever the passes' lengths), and
//          the rate delivered, which is the sender's real ceiling.
//
// usage: bench_pacing [--tarvex PATH] [--socat PATH] [--seconds S]
//                     [--rounds N] [--part all|busy|fanout|silent|gaps]
// socat comes with `./dev bench`. Runs about four minutes with the defaults.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "support/stamped_udp.h"
#include "tests/support/loopback.h"

using namespace tarvex::bench;
using tarvex::TFd;
using tarvex::test::FreePort;

namespace {

constexpr double kDrainSeconds = 1.5;  // a sender queue holds at most 101 blocks

struct TOptions {
  std::string tarvex = BesideSelf("tarvex");
  std::string socat = "/usr/bin/socat";
  double seconds = 10;
  int rounds = 3;
  std::string part = "all";
};

TOptions ParseOptions(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--tarvex") o.tarvex = BesideSelf(v);
    else if (k == "--socat") o.socat = v;
    else if (k == "--seconds") o.seconds = std::atof(v.c_str());
    else if (k == "--rounds") o.rounds = std::max(1, std::atoi(v.c_str()));
    else if (k == "--part") o.part = v;
  }
  return o;
}

// One busy-loop process per core for as long as it lives.
class TBusyCores {
 public:
  TBusyCores() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (;;) asm volatile("");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~TBusyCores() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }
  size_t Count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// A configuration with one UDP server receiver on inPort and the given
// sender sections (without their headers), plus lines of General.
std::string WriteIni(const std::string& dir, const std::string& name, int inPort,
                     const std::vector<std::string>& senders, const std::string& general = "") {
  const std::string path = dir + "/" + name + ".ini";
  std::ofstream f(path);
  f << "[General]\nNoOfReceivers=1\nNoOfSenders=" << senders.size() << "\n" << general;
  f << "[Receiver_1]\nProtocol=0\nbIpServer=1\nIpAddr=127.0.0.1\nIpPort=" << inPort << "\n";
  for (size_t i = 0; i < senders.size(); ++i) f << "[Sender_" << i + 1 << "]\n" << senders[i];
  return path;
}

std::string UdpSender(int port) {
  return "Protocol=0\nbIpServer=0\nIpAddr=127.0.0.1\nIpPort=" + std::to_string(port) + "\n";
}

// Probes inPort until every peer got a datagram.
bool WaitRelaying(int fd, int inPort, const std::vector<TPeer*>& peers) {
  for (TPeer* p : peers) p->Begin(0);
  for (int i = 0; i < 100; ++i) {
    SendStamp(fd, inPort, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (std::all_of(peers.begin(), peers.end(), [](TPeer* p) { return p->Received() > 0; })) return true;
  }
  return false;
}

struct TResult {
  double delivered = 0;  // share of the blocks offered, %
  double p50 = 0, p99 = 0, max = 0;
};

TResult Measure(TPeer& peer, int offered) {
  const std::vector<double> lat = peer.LatenciesMs();
  TResult r;
  r.delivered = 100.0 * static_cast<double>(lat.size()) / offered;
  r.p50 = Percentile(lat, 0.5);
  r.p99 = Percentile(lat, 0.99);
  r.max = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  return r;
}

void Busy(const TOptions& opt, const std::string& dir) {
  TPeer txPeer, scPeer;
  const int txIn = FreePort(), scIn = FreePort();
  TChild tx({opt.tarvex, "-f", WriteIni(dir, "busy", txIn, {UdpSender(txPeer.Port())})});
  TChild sc({opt.socat, "-u", "UDP4-RECV:" + std::to_string(scIn) + ",bind=127.0.0.1",
             "UDP4-SENDTO:127.0.0.1:" + std::to_string(scPeer.Port())});
  const TFd client = BigUdpSocket();
  if (!WaitRelaying(client.Get(), txIn, {&txPeer}) || !WaitRelaying(client.Get(), scIn, {&scPeer})) {
    std::printf("a relay did not start\n");
    std::exit(1);
  }
  std::vector<double> del[2], p50[2], p99[2];
  size_t cores = 0;
  uint32_t run = 1;
  for (int round = 0; round < opt.rounds; ++round) {
    const TBusyCores busy;
    cores = busy.Count();
    for (int k = 0; k < 2; ++k) {
      const int who = (k + round) % 2;  // take turns in going first
      TPeer& peer = who == 0 ? txPeer : scPeer;
      const int count = static_cast<int>(400 * opt.seconds);
      peer.Begin(run);
      OfferStamps(client.Get(), who == 0 ? txIn : scIn, 400, count, run++);
      std::this_thread::sleep_for(std::chrono::duration<double>(kDrainSeconds));
      const TResult r = Measure(peer, count);
      del[who].push_back(r.delivered);
      p50[who].push_back(r.p50);
      p99[who].push_back(r.p99);
    }
    std::fprintf(stderr, "busy round %d of %d done\n", round + 1, opt.rounds);
  }
  std::printf("\n## One UDP path at 400 blocks/s, %zu busy loops on %zu cores (medians of %d rounds, %.0f s each)\n\n",
              cores, cores, opt.rounds, opt.seconds);
  std::printf("| relay | delivered | latency p50 | latency p99 |\n|---|---|---|---|\n");
  const char* names[2] = {"tarvex", "socat"};
  for (int who = 0; who < 2; ++who)
    std::printf("| %s | %.2f %% | %.2f ms | %.2f ms |\n", names[who], Median(del[who]), Median(p50[who]),
                Median(p99[who]));
  std::fflush(stdout);
}

void FanOut(const TOptions& opt, const std::string& dir) {
  std::printf("\n## One receiver to n UDP senders (%.0f s per rate)\n\n", opt.seconds);
  std::printf("| senders | blocks/s | lowest sender delivered | mean delivered | latency p99 (worst sender) |\n"
              "|---|---|---|---|---|\n");
  for (int n : {1, 4, 8}) {
    std::vector<std::unique_ptr<TPeer>> peers;
    std::vector<TPeer*> raw;
    std::vector<std::string> senders;
    for (int i = 0; i < n; ++i) {
      peers.push_back(std::make_unique<TPeer>());
      raw.push_back(peers.back().get());
      senders.push_back(UdpSender(peers.back()->Port()));
    }
    const int in = FreePort();
    TChild tx({opt.tarvex, "-f", WriteIni(dir, "fanout" + std::to_string(n), in, senders)});
    const TFd client = BigUdpSocket();
    if (!WaitRelaying(client.Get(), in, raw)) {
      std::printf("tarvex did not relay to %d senders\n", n);
      std::exit(1);
    }
    uint32_t run = 1;
    for (double rate : {100.0, 400.0}) {
      const int count = static_cast<int>(rate * opt.seconds);
      for (TPeer* p : raw) p->Begin(run);
      OfferStamps(client.Get(), in, rate, count, run++);
      std::this_thread::sleep_for(std::chrono::duration<double>(kDrainSeconds));
      double lowest = 100, sum = 0, worstP99 = 0;
      for (TPeer* p : raw) {
        const TResult r = Measure(*p, count);
        lowest = std::min(lowest, r.delivered);
        sum += r.delivered;
        worstP99 = std::max(worstP99, r.p99);
      }
      std::printf("| %d | %.0f | %.2f %% | %.2f %% | %.2f ms |\n", n, rate, lowest, sum / n, worstP99);
      std::fflush(stdout);
    }
  }
}

void Silent(const TOptions& opt, const std::string& dir) {
  // Accepted by the kernel into the listen queue and never answered.
  const TFd silent = tarvex::test::TcpListener();
  const int silentPort = tarvex::test::LocalPort(silent.Get());
  TPeer peer;
  const int in = FreePort(), ctrl = FreePort();
  const std::string post = "Protocol=4\nbIpServer=0\n[Sender_HTTP_1]\nHttpClientUrl=http://127.0.0.1:" +
                           std::to_string(silentPort) + "/in\n";
  TChild tx({opt.tarvex, "-f",
             WriteIni(dir, "silent", in, {post, UdpSender(peer.Port())},
                      "CtrlAct=1\nCtrlIp=2130706433\nCtrlPort=" + std::to_string(ctrl) + "\n")});
  const TFd client = BigUdpSocket();
  if (!WaitRelaying(client.Get(), in, {&peer})) {
    std::printf("tarvex did not relay\n");
    std::exit(1);
  }
  // The monitor asks every 100 ms and notes how long each answer took.
  std::atomic<bool> stop{false};
  std::vector<double> askMs;
  int unanswered = 0;
  std::thread monitor([&] {
    const TFd m = tarvex::test::UdpSocket();
    while (!stop) {
      const int64_t t0 = NowNs();
      tarvex::test::SendTo(m.Get(), ctrl, "STATISTICS");
      if (tarvex::test::Receive(m.Get(), 5000).empty())
        ++unanswered;
      else
        askMs.push_back(static_cast<double>(NowNs() - t0) / 1e6);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const int count = static_cast<int>(100 * opt.seconds);
  peer.Begin(1);
  OfferStamps(client.Get(), in, 100, count, 1);
  std::this_thread::sleep_for(std::chrono::duration<double>(kDrainSeconds));
  stop = true;
  monitor.join();
  const TResult r = Measure(peer, count);
  std::printf("\n## A UDP sender beside a POST sender whose server never answers (100 blocks/s, %.0f s)\n\n",
              opt.seconds);
  std::printf("| UDP peer delivered | delay p50 | delay p99 | delay max | STATISTICS answer p50 | p99 | max | "
              "unanswered |\n|---|---|---|---|---|---|---|---|\n");
  std::printf("| %.2f %% | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %d |\n", r.delivered, r.p50,
              r.p99, r.max, Percentile(askMs, 0.5), Percentile(askMs, 0.99),
              askMs.empty() ? 0 : *std::max_element(askMs.begin(), askMs.end()), unanswered);
  std::fflush(stdout);
}

// The gaps between the blocks that a peer stamped, in ms, split at 5 ms.
struct TGaps {
  std::vector<double> inside, between;
};

TGaps SplitGaps(const std::vector<tarvex::test::TStamped>& got) {
  TGaps g;
  for (size_t i = 1; i < got.size(); ++i) {
    const double ms = tarvex::test::GapMs(got[i - 1], got[i]);
    (ms < 5 ? g.inside : g.between).push_back(ms);
  }
  return g;
}

double Least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

void Gaps(const TOptions& opt, const std::string& dir) {
  const TFd peer = tarvex::test::StampedUdpSocket();
  const int in = FreePort();
  TChild tx({opt.tarvex, "-f", WriteIni(dir, "gaps", in, {UdpSender(tarvex::test::LocalPort(peer.Get()))})});
  const TFd client = BigUdpSocket();
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    SendStamp(client.Get(), in, 0, 0);
    up = tarvex::test::WaitReadable(peer.Get(), 100);
  }
  if (!up) {
    std::printf("tarvex did not relay\n");
    std::exit(1);
  }
  std::printf("\n## Spacing at the sender's peer, 800 blocks/s offered (kernel receive stamps, %d rounds of %.0f s "
              "pooled)\n\n", opt.rounds, opt.seconds);
  std::printf("| load | delivered blocks/s | inside a pass p50 / p5 / min | between passes p50 / p5 / min | least "
              "longest gap of 11 in a row |\n|---|---|---|---|---|\n");
  uint32_t run = 1;
  for (bool loaded : {false, true}) {
    std::vector<double> inside, between, rates;
    double leastPassGap = 1e9;
    for (int round = 0; round < opt.rounds; ++round) {
      while (!tarvex::test::ReceiveStamped(peer.Get(), 200).Data.empty()) {
      }
      const std::unique_ptr<TBusyCores> busy(loaded ? new TBusyCores : nullptr);
      std::atomic<bool> offered{false};
      std::vector<tarvex::test::TStamped> got;
      std::thread reader([&] {
        for (;;) {
          tarvex::test::TStamped s = tarvex::test::ReceiveStamped(peer.Get(), 1000);
          if (!s.Data.empty())
            got.push_back(std::move(s));
          else if (offered)
            return;
        }
      });
      OfferStamps(client.Get(), in, 800, static_cast<int>(800 * opt.seconds), run++);
      offered = true;
      reader.join();
      const TGaps g = SplitGaps(got);
      inside.insert(inside.end(), g.inside.begin(), g.inside.end());
      between.insert(between.end(), g.between.begin(), g.between.end());
      leastPassGap = std::min(leastPassGap, tarvex::test::ShortestPassGapMs(got));
      if (got.size() > 1) rates.push_back((got.size() - 1) / (tarvex::test::GapMs(got.front(), got.back()) / 1e3));
      std::fprintf(stderr, "gaps round %d of %d (%s) done\n", round + 1, opt.rounds, loaded ? "loaded" : "quiet");
    }
    std::printf("| %s | %.1f | %.3f / %.3f / %.3f ms | %.3f / %.3f / %.3f ms | %.3f ms |\n",
                loaded ? "every core busy" : "quiet", Median(rates), Median(inside), Percentile(inside, 0.05),
                Least(inside), Median(between), Percentile(between, 0.05), Least(between), leastPassGap);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions opt = ParseOptions(argc, argv);
  const bool all = opt.part == "all";
  if ((all || opt.part == "busy") && access(opt.socat.c_str(), X_OK) != 0) {
    std::printf("no socat at %s (./dev bench installs it)\n", opt.socat.c_str());
    return 1;
  }
  char dirTemplate[] = "/tmp/bench-pacing-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  std::printf("tarvex: %s\n", opt.tarvex.c_str());
  if (all || opt.part == "busy") Busy(opt, dir);
  if (all || opt.part == "fanout") FanOut(opt, dir);
  if (all || opt.part == "silent") Silent(opt, dir);
  if (all || opt.part == "gaps") Gaps(opt, dir);
  std::filesystem::remove_all(dir);
  return 0;
}
