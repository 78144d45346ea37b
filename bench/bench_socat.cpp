// The daemon side by side with socat on the same machine in the same run.
//
//  traffic: one UDP path (64-byte datagrams) at 100, 400 and 450 blocks/s,
//           offered to tarvex and to `socat -u UDP4-RECV UDP4-SENDTO` in
//           turn: delivered share, added latency (p50, p99), CPU per relayed
//           block from each process's own accounting, and tarvex / socat;
//  lines:   the share of traffic lines (" << inc_" and " >> out_", two per
//           block) that reach tarvex's console at 450 blocks/s and at
//           the measured send ceiling (445 blocks/s);
//  idle:    CPU share of a core and wake-ups per second of an idle daemon
//           with 1, 8 and 32 receiver + sender pairs (socat: as many
//           processes, summed).
//
// The machine may be shared: every figure is the median of --rounds rounds,
// and the two programs take turns within each round. CPU time is the sum of
// the run times in /proc/<pid>/task/*/schedstat (the accounting behind
// /proc/<pid>/stat, in ns instead of 10 ms ticks); wake-ups are the
// voluntary and involuntary context switches of /proc/<pid>/task/*/status.
//
// usage: bench_socat [--tarvex PATH] [--socat PATH] [--rounds N]
//                    [--seconds S] [--idle-seconds S] [--part all|traffic|idle]
// socat comes with `./dev bench`. Runs about six minutes with the defaults.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/loopback.h"

using namespace tarvex::bench;
using tarvex::TFd;
using tarvex::test::FreePort;
using tarvex::test::Loopback;

namespace {

constexpr double kDrainSeconds = 1.5;  // a sender queue holds at most 101 blocks
const char* const kStartLine = "======== start listeners + senders ========";

struct TOptions {
  std::string tarvex = BesideSelf("tarvex");
  std::string socat = "/usr/bin/socat";
  int rounds = 3;
  double seconds = 10;
  double idleSeconds = 10;
  std::string part = "all";
};

TOptions ParseOptions(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--tarvex") o.tarvex = BesideSelf(v);
    else if (k == "--socat") o.socat = v;
    else if (k == "--rounds") o.rounds = std::max(1, std::atoi(v.c_str()));
    else if (k == "--seconds") o.seconds = std::atof(v.c_str());
    else if (k == "--idle-seconds") o.idleSeconds = std::atof(v.c_str());
    else if (k == "--part") o.part = v;
  }
  return o;
}

// A configuration of `pairs` UDP server receivers and as many UDP client
// senders to peerPort; inPorts receives the receivers' ports.
std::string WriteIni(const std::string& dir, int pairs, int peerPort, std::vector<int>& inPorts) {
  const std::string path = dir + "/relay" + std::to_string(pairs) + ".ini";
  std::ofstream f(path);
  f << "[General]\nNoOfReceivers=" << pairs << "\nNoOfSenders=" << pairs << "\n";
  for (int i = 1; i <= pairs; ++i) {
    inPorts.push_back(FreePort());
    f << "[Receiver_" << i << "]\nProtocol=0\nbIpServer=1\nIpAddr=127.0.0.1\nIpPort=" << inPorts.back() << "\n";
    f << "[Sender_" << i << "]\nProtocol=0\nbIpServer=0\nIpAddr=127.0.0.1\nIpPort=" << peerPort << "\n";
  }
  return path;
}

std::vector<std::string> SocatArgs(const TOptions& o, int inPort, int peerPort) {
  return {o.socat, "-u", "UDP4-RECV:" + std::to_string(inPort) + ",bind=127.0.0.1",
          "UDP4-SENDTO:127.0.0.1:" + std::to_string(peerPort)};
}

// One relay under test: the process, its input port and its peer.
struct TRelay {
  std::string name;
  std::unique_ptr<TPeer> peer;
  std::unique_ptr<TChild> child;
  int inPort = 0;
};

// Probes until a datagram gets through.
bool WaitRelaying(TRelay& r, int fd) {
  r.peer->Begin(0);
  for (int i = 0; i < 100; ++i) {
    SendStamp(fd, r.inPort, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (r.peer->Received() > 0) return true;
  }
  return false;
}

struct TOffer {
  double delivered = 0;  // share of the blocks sent
  double p50 = 0, p99 = 0;
  double cpuUsPerBlock = 0;
  double linesKept = 0;  // tarvex only
};

// Offers rate blocks/s for seconds, lets the queue drain, and reads the result.
TOffer Offer(TRelay& r, int fd, double rate, double seconds, uint32_t run) {
  r.peer->Begin(run);
  const TUsage u0 = ProcessUsage(r.child->Pid());
  const uint64_t inc0 = r.child->Count(0), out0 = r.child->Count(1);
  const auto count = static_cast<int>(rate * seconds);
  OfferStamps(fd, r.inPort, rate, count, run);
  std::this_thread::sleep_for(std::chrono::duration<double>(kDrainSeconds));
  const TUsage used = ProcessUsage(r.child->Pid()) - u0;
  const std::vector<double> lat = r.peer->LatenciesMs();
  TOffer o;
  const auto got = static_cast<double>(lat.size());
  o.delivered = got / count;
  o.p50 = Percentile(lat, 0.5);
  o.p99 = Percentile(lat, 0.99);
  o.cpuUsPerBlock = got > 0 ? static_cast<double>(used.CpuNs) / 1e3 / got : 0;
  const auto lines = static_cast<double>(r.child->Count(0) - inc0 + r.child->Count(1) - out0);
  o.linesKept = lines / (count + got);
  return o;
}

using TSeries = std::map<std::string, std::vector<double>>;

void Traffic(const TOptions& opt, const std::string& dir) {
  const double rates[] = {100, 400, kBelowCeiling};
  TRelay tx, sc;
  tx.name = "tarvex";
  tx.peer = std::make_unique<TPeer>();
  sc.name = "socat";
  sc.peer = std::make_unique<TPeer>();
  std::vector<int> ports;
  const std::string ini = WriteIni(dir, 1, tx.peer->Port(), ports);
  tx.inPort = ports[0];
  tx.child = std::make_unique<TChild>(std::vector<std::string>{opt.tarvex, "-f", ini},
                                      std::vector<std::string>{" << inc_", " >> out_"});
  sc.inPort = FreePort();
  sc.child = std::make_unique<TChild>(SocatArgs(opt, sc.inPort, sc.peer->Port()));
  const TFd client = BigUdpSocket();
  if (!WaitRelaying(tx, client.Get()) || !WaitRelaying(sc, client.Get())) {
    std::printf("a relay did not start (%s, %s)\n", opt.tarvex.c_str(), opt.socat.c_str());
    std::exit(1);
  }

  TSeries s;  // key: system/rate/measure
  uint32_t run = 1;
  for (int round = 0; round < opt.rounds; ++round) {
    for (double rate : rates) {
      TRelay* order[2] = {&tx, &sc};
      if (round % 2) std::swap(order[0], order[1]);
      TOffer both[2];
      for (int k = 0; k < 2; ++k) {
        const TOffer o = Offer(*order[k], client.Get(), rate, opt.seconds, run++);
        both[order[k] == &sc] = o;
        const std::string key = order[k]->name + "/" + std::to_string(static_cast<int>(rate)) + "/";
        s[key + "delivered"].push_back(o.delivered * 100);
        s[key + "p50"].push_back(o.p50);
        s[key + "p99"].push_back(o.p99);
        s[key + "cpu"].push_back(o.cpuUsPerBlock);
        if (order[k] == &tx) s[key + "lines"].push_back(o.linesKept * 100);
      }
      s["ratio/" + std::to_string(static_cast<int>(rate))].push_back(both[0].cpuUsPerBlock /
                                                                       std::max(1e-9, both[1].cpuUsPerBlock));
    }
    s["tarvex/ceiling/lines"].push_back(Offer(tx, client.Get(), kSendCeiling, opt.seconds, run++).linesKept * 100);
    std::fprintf(stderr, "traffic round %d of %d done\n", round + 1, opt.rounds);
  }

  std::printf("\n## One UDP path, 64-byte blocks (medians of %d rounds, %.0f s each)\n\n", opt.rounds, opt.seconds);
  std::printf("| blocks/s | delivered tarvex / socat | latency p50 tarvex / socat | latency p99 tarvex / socat "
              "| CPU per block tarvex / socat | ratio |\n|---|---|---|---|---|---|\n");
  for (double rate : rates) {
    const std::string r = std::to_string(static_cast<int>(rate));
    auto m = [&](const char* sys, const char* what) { return Median(s[std::string(sys) + "/" + r + "/" + what]); };
    std::printf("| %s | %.1f %% / %.1f %% | %.2f ms / %.3f ms | %.2f ms / %.3f ms | %.1f us / %.1f us | %.2f |\n",
                r.c_str(), m("tarvex", "delivered"), m("socat", "delivered"), m("tarvex", "p50"), m("socat", "p50"),
                m("tarvex", "p99"), m("socat", "p99"), m("tarvex", "cpu"), m("socat", "cpu"),
                Median(s["ratio/" + r]));
  }
  const std::string below = std::to_string(static_cast<int>(kBelowCeiling));
  std::printf("\nconsole lines kept (two per block): %.2f %% at %s blocks/s, %.2f %% at %.0f blocks/s\n",
              Median(s["tarvex/" + below + "/lines"]), below.c_str(), Median(s["tarvex/ceiling/lines"]), kSendCeiling);
  std::printf("(%.0f blocks/s rounds:", kSendCeiling);
  for (double v : s["tarvex/ceiling/lines"]) std::printf(" %.2f", v);
  std::printf(")\n");
}

void Idle(const TOptions& opt, const std::string& dir) {
  std::printf("\n## Idle (medians of %d rounds, %.0f s each)\n\n", opt.rounds, opt.idleSeconds);
  std::printf("| pairs | tarvex CPU | tarvex wake-ups/s | socat CPU | socat wake-ups/s |\n|---|---|---|---|---|\n");
  double base = 0;
  for (int pairs : {1, 8, 32}) {
    std::vector<double> txCpu, txWake, scCpu, scWake;
    for (int round = 0; round < opt.rounds; ++round) {
      TPeer peer;
      std::vector<int> ports;
      const std::string ini = WriteIni(dir, pairs, peer.Port(), ports);
      TChild tx({opt.tarvex, "-f", ini}, {kStartLine});
      std::vector<std::unique_ptr<TChild>> sc;
      for (int p = 0; p < pairs; ++p) sc.push_back(std::make_unique<TChild>(SocatArgs(opt, FreePort(), peer.Port())));
      if (!tx.WaitForCount(0, 1, 20000)) {
        std::printf("tarvex did not start with %d pairs\n", pairs);
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::seconds(3));
      auto socatUsage = [&] {
        TUsage u;
        for (const auto& c : sc) u = u + ProcessUsage(c->Pid());
        return u;
      };
      const TUsage t0 = ProcessUsage(tx.Pid()), s0 = socatUsage();
      std::this_thread::sleep_for(std::chrono::duration<double>(opt.idleSeconds));
      const TUsage t = ProcessUsage(tx.Pid()) - t0, sU = socatUsage() - s0;
      txCpu.push_back(static_cast<double>(t.CpuNs) / 1e9 / opt.idleSeconds * 100);
      txWake.push_back(static_cast<double>(t.Wakeups) / opt.idleSeconds);
      scCpu.push_back(static_cast<double>(sU.CpuNs) / 1e9 / opt.idleSeconds * 100);
      scWake.push_back(static_cast<double>(sU.Wakeups) / opt.idleSeconds);
    }
    if (pairs == 1) base = Median(txWake);
    std::printf("| %d | %.3f %% | %.1f (%.2fx one pair) | %.3f %% | %.1f |\n", pairs, Median(txCpu), Median(txWake),
                Median(txWake) / std::max(1e-9, base), Median(scCpu), Median(scWake));
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions opt = ParseOptions(argc, argv);
  if (access(opt.socat.c_str(), X_OK) != 0) {
    std::printf("no socat at %s (./dev bench installs it)\n", opt.socat.c_str());
    return 1;
  }
  char dirTemplate[] = "/tmp/bench-socat-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  std::printf("tarvex: %s\n", opt.tarvex.c_str());
  if (opt.part == "all" || opt.part == "traffic") Traffic(opt, dir);
  if (opt.part == "all" || opt.part == "idle") Idle(opt, dir);
  std::filesystem::remove_all(dir);
  return 0;
}
