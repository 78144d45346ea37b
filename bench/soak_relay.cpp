// Soak run of the real daemon: for a given time it relays a given rate of
// blocks on a UDP and a TCP path to five senders (UDP client, TCP client,
// TCP server, an HTTP POST sender whose server accepts and never answers,
// and an IPC sender to a second daemon) while, every cycle, it kills and
// restarts the senders' peers (the second daemon for 6 s),
// connects TCP clients that never read, and sends oversized and malformed
// input to the receivers and the control server. It reports whether the
// daemon survived, its resident memory over time, its thread and descriptor
// counts before and after, and per sender the blocks received versus
// delivered (from the control protocol's statistics) beside the drops that
// the sender queues' bound explains. A calm phase without faults follows,
// in which every block received must be delivered by every sender. At the
// end the daemon is stopped with SIGTERM, and for every sender the whole
// run must add up: blocks offered to its queue = delivered + not delivered
// + dropped or refused by the queue + not sent at shutdown (the status
// lines give the last three).
//
//   soak_relay [--seconds 1800] [--rate 200] [--cycle 40] [--report 60]
//              [--calm 60] [--faults 1] [--daemon path/to/tarvex]
//
// Every socket is on 127.0.0.1; the run stops by itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak_peers.h"
#include "tests/support/loopback.h"

namespace {

using namespace tarvex::soak;
using tarvex::test::FreePort;
using tarvex::test::Loopback;

struct TOptions {
  int seconds = 1800;
  int rate = 200;   // blocks per second, three fifths UDP, two fifths TCP
  int cycle = 40;   // seconds per fault cycle
  int report = 60;  // seconds between samples
  int calm = 60;    // seconds of load without faults at the end
  bool faults = true;
  std::string daemon;
};

TOptions ParseOptions(int argc, char** argv) {
  TOptions o;
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  o.daemon = self.substr(0, self.rfind('/') + 1) + "tarvex";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds") o.seconds = std::atoi(v.c_str());
    else if (k == "--rate") o.rate = std::max(1, std::atoi(v.c_str()));
    else if (k == "--cycle") o.cycle = std::max(40, std::atoi(v.c_str()));
    else if (k == "--report") o.report = std::max(5, std::atoi(v.c_str()));
    else if (k == "--faults") o.faults = std::atoi(v.c_str()) != 0;
    else if (k == "--calm") o.calm = std::max(10, std::atoi(v.c_str()));
    else if (k == "--daemon") o.daemon = v;
  }
  return o;
}

// The daemon as a child process; its output is read line by line so that
// it never blocks on a full pipe. Traffic lines (they start with the time)
// are only counted; every other line is kept.
class TDaemon {
 public:
  TDaemon(const std::string& program, const std::string& ini) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      execl(program.c_str(), program.c_str(), "-f", ini.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { Read(fd); });
  }
  ~TDaemon() {
    if (Running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    close(stdin_);
    reader_.join();
  }
  pid_t Pid() const { return pid_; }
  bool Running() {
    if (exited_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  int Status() const { return status_; }
  bool WaitForLine(const std::string& text, int timeoutMs) {
    for (int i = 0; i < timeoutMs / 50; ++i) {
      {
        std::lock_guard<std::mutex> g(m_);
        for (const auto& l : other_)
          if (l.find(text) != std::string::npos) return true;
      }
      usleep(50000);
    }
    return false;
  }
  // Counts of the status lines (time stamps and numbers removed), most often first.
  std::vector<std::pair<size_t, std::string>> StatusLineCounts() {
    std::map<std::string, size_t> counts;
    std::lock_guard<std::mutex> g(m_);
    for (const auto& l : other_) {
      std::string shape;
      for (char c : l) shape += (c >= '0' && c <= '9') ? '#' : c;
      ++counts[shape];
    }
    std::vector<std::pair<size_t, std::string>> v;
    for (const auto& [k, n] : counts) v.emplace_back(n, k);
    std::sort(v.rbegin(), v.rend());
    return v;
  }
  size_t TrafficLines() const { return traffic_.load(); }
  // What the status lines of sender i reported: not delivered, dropped or
  // refused by its queue, not sent at shutdown.
  struct TSenderLines {
    int64_t notDelivered = 0, queueDropped = 0, leftover = 0;
  };
  TSenderLines SenderLines(size_t i) {
    std::lock_guard<std::mutex> g(m_);
    return i < senderLines_.size() ? senderLines_[i] : TSenderLines{};
  }
  // SIGTERM, then waits up to timeoutMs for the process to end and for
  // its last lines to be read; true when it ended.
  bool Stop(int timeoutMs) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < timeoutMs / 50; ++i) {
      if (!Running()) {
        usleep(300000);
        return true;
      }
      usleep(50000);
    }
    return false;
  }
  std::vector<std::string> Alarms() {
    std::lock_guard<std::mutex> g(m_);
    return alarms_;
  }

 private:
  void Read(int fd) {
    std::string part;
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      part.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = part.find('\n')) != std::string::npos) {
        Line(part.substr(0, nl));
        part.erase(0, nl + 1);
      }
    }
    close(fd);
  }
  void Line(const std::string& l) {
    if (l.size() > 2 && l[0] >= '0' && l[0] <= '9' && l[2] == ':') {
      ++traffic_;
      return;
    }
    std::lock_guard<std::mutex> g(m_);
    CountSenderLine(l);
    if (other_.size() < 200000) other_.push_back(l);
    if (l.find("Sanitizer") != std::string::npos || l.find("runtime error") != std::string::npos ||
        l.find("Terminated") != std::string::npos || l.find("general error") != std::string::npos)
      if (alarms_.size() < 50) alarms_.push_back(l);
  }

  void CountSenderLine(const std::string& l) {
    if (l.rfind("SENDER_", 0) != 0) return;
    const size_t colon = l.find(": ");
    if (colon == std::string::npos) return;
    const auto i = static_cast<size_t>(std::atoi(l.c_str() + 7));
    if (i >= 16) return;
    if (senderLines_.size() <= i) senderLines_.resize(i + 1);
    const std::string rest = l.substr(colon + 2);
    const int64_t n = std::atoll(rest.c_str() + (rest.rfind("queue full, ", 0) == 0 ? 12 : 0));
    if (rest.rfind("queue full, ", 0) == 0 && rest.find(" blocks dropped") != std::string::npos)
      senderLines_[i].queueDropped += n;
    else if (rest.find(" blocks not delivered") != std::string::npos)
      senderLines_[i].notDelivered += n;
    else if (rest.find(" blocks dropped, not sent at shutdown") != std::string::npos)
      senderLines_[i].leftover += n;
  }

  std::vector<TSenderLines> senderLines_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::thread reader_;
  std::mutex m_;
  std::vector<std::string> other_;
  std::vector<std::string> alarms_;
  std::atomic<size_t> traffic_{0};
};

struct TProcSample {
  double t = 0;
  long rssKb = 0;
  long threads = 0;
  long fds = 0;
};

TProcSample SampleProc(pid_t pid, double t) {
  TProcSample s;
  s.t = t;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++s.fds;
  return s;
}

// The counters of one STATISTICS answer.
struct TStats {
  bool ok = false;
  std::vector<int64_t> receivers, senders;  // msg_cnt per endpoint
  int64_t allReceived = 0, allSent = 0;
};

TStats AskStatistics(int ctrlPort, int timeoutMs) {
  TStats st;
  tarvex::TFd fd = tarvex::test::UdpSocket();
  tarvex::test::SendTo(fd.Get(), ctrlPort, "STATISTICS");
  const std::string text = tarvex::test::Receive(fd.Get(), timeoutMs);
  if (text.empty()) return st;
  std::istringstream in(text);
  std::string line;
  auto count = [](const std::string& l) {
    const size_t p = l.find("msg_cnt: ");
    return p == std::string::npos ? 0 : std::atoll(l.c_str() + p + 9);
  };
  while (std::getline(in, line)) {
    if (line.rfind("Receiver_", 0) == 0) st.receivers.push_back(count(line));
    else if (line.rfind("Sender_", 0) == 0) st.senders.push_back(count(line));
    else if (line.rfind("all receivers", 0) == 0) st.allReceived = count(line);
    else if (line.rfind("all senders", 0) == 0) st.allSent = count(line);
  }
  st.ok = true;
  return st;
}

std::string ConfigText(const TPorts& p, const std::string& ipcId) {
  std::ostringstream s;
  s << "[General]\nCtrlAct=1\nCtrlIp=2130706433\nCtrlPort=" << p.ctrl << "\nNoOfReceivers=2\nNoOfSenders=5\n"
    << "[Log]\nLogAct=0\n"
    << "[Receiver_1]\nProtocol=0\nbIpServer=1\nIpPort=" << p.udpIn << "\nbLogHex=0\n"
    << "[Receiver_2]\nProtocol=1\nbIpServer=1\nIpAddr=127.0.0.1\nIpPort=" << p.tcpIn << "\nbLogHex=0\n"
    << "[Sender_1]\nProtocol=0\nbIpServer=0\nIpAddr=127.0.0.1\nIpPort=" << p.udpPeer << "\nbLogHex=0\n"
    << "[Sender_2]\nProtocol=1\nbIpServer=0\nIpAddr=127.0.0.1\nIpPort=" << p.tcpPeer << "\nbLogHex=0\n"
    << "[Sender_3]\nProtocol=1\nbIpServer=1\nIpAddr=127.0.0.1\nIpPort=" << p.tcpOut << "\nbLogHex=0\n"
    << "[Sender_4]\nProtocol=4\nbIpServer=0\nbLogHex=0\n[Sender_HTTP_4]\nHttpClientUrl=http://127.0.0.1:"
    << p.hungPost << "/\n"
    << "[Sender_5]\nProtocol=3\nbIpServer=0\nIpcId=" << ipcId << "\niIpcTime=1\nbLogHex=0\n";
  return s.str();
}

// The second daemon: takes the IPC sender's blocks and passes them to a UDP peer.
std::string IpcPeerConfigText(const TPorts& p, const std::string& ipcId) {
  std::ostringstream s;
  s << "[General]\nCtrlAct=0\nNoOfReceivers=1\nNoOfSenders=1\n[Log]\nLogAct=0\n"
    << "[Receiver_1]\nProtocol=3\nbIpServer=1\nIpcId=" << ipcId << "\nbLogHex=0\n"
    << "[Sender_1]\nProtocol=0\nbIpServer=0\nIpAddr=127.0.0.1\nIpPort=" << p.ipcOut << "\nbLogHex=0\n";
  return s.str();
}

// Kills the second daemon for 6 s in every cycle, from second 22 on.
class TIpcPeerCycle {
 public:
  TIpcPeerCycle(const std::string& program, const std::string& ini, int cycle)
      : program_(program), ini_(ini), cycle_(cycle) {
    daemon_ = std::make_unique<TDaemon>(program_, ini_);
  }
  ~TIpcPeerCycle() { Stop(); }
  void Start() {
    thread_ = std::thread([this] {
      const auto begin = TClock::now();
      for (int c = 0; !stop_; ++c) {
        if (!WaitUntil(begin + std::chrono::seconds(c * cycle_ + 22))) break;
        daemon_.reset();
        ++kills_;
        if (!WaitUntil(begin + std::chrono::seconds(c * cycle_ + 28))) break;
        daemon_ = std::make_unique<TDaemon>(program_, ini_);
      }
      if (!daemon_) daemon_ = std::make_unique<TDaemon>(program_, ini_);
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Kills() const { return kills_; }

 private:
  bool WaitUntil(TClock::time_point t) {
    while (!stop_ && TClock::now() < t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !stop_;
  }
  const std::string program_, ini_;
  const int cycle_;
  std::unique_ptr<TDaemon> daemon_;
  std::atomic<bool> stop_{false};
  std::atomic<int> kills_{0};
  std::thread thread_;
};

// The worker threads run at the lowest priority, so the load of the
// machine bears on what the relay can deliver.
std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double Seconds(TClock::time_point since) {
  return std::chrono::duration<double>(TClock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const TOptions opt = ParseOptions(argc, argv);
  char dirName[] = "/tmp/tarvex-soak-XXXXXX";
  if (!mkdtemp(dirName)) return 1;
  const std::string dir = dirName;

  TPorts ports;
  ports.ctrl = FreePort();
  ports.udpIn = FreePort();
  ports.tcpIn = FreePort(SOCK_STREAM);
  ports.udpPeer = FreePort();
  ports.tcpPeer = FreePort(SOCK_STREAM);
  ports.tcpOut = FreePort(SOCK_STREAM);
  ports.hungPost = FreePort(SOCK_STREAM);
  ports.ipcOut = FreePort();
  const std::string ipcId = "soak-" + std::to_string(getpid());
  const std::string ini = dir + "/soak.ini", ipcIni = dir + "/ipc-peer.ini";
  std::ofstream(ini) << ConfigText(ports, ipcId);
  std::ofstream(ipcIni) << IpcPeerConfigText(ports, ipcId);

  std::printf("soak: %d s at %d blocks/s, fault cycle %d s, daemon %s\n", opt.seconds, opt.rate, opt.cycle,
              opt.daemon.c_str());
  TUdpPeer udpPeer(ports.udpPeer);
  TTcpPeer tcpPeer(ports.tcpPeer);
  udpPeer.Start();
  tcpPeer.Start();
  THungPostPeer hungPost(ports.hungPost);
  hungPost.Start();
  TUdpPeer ipcOutPeer(ports.ipcOut);
  ipcOutPeer.Start();
  TIpcPeerCycle ipcPeer(opt.daemon, ipcIni, opt.cycle);

  const std::string loadAtStart = LoadAverage();
  const auto start = TClock::now();
  TDaemon daemon(opt.daemon, ini);
  if (!daemon.WaitForLine("======== start listeners + senders ========", 30000)) {
    std::printf("soak: the daemon did not start\n");
    return 1;
  }
  // The TCP client sender connects on start or within one reconnect period.
  tcpPeer.WaitForConnection(15000);
  TOutReader outReader(ports.tcpOut);  // a well-behaved client of the TCP server sender
  outReader.Start();
  sleep(2);
  const TProcSample before = SampleProc(daemon.Pid(), Seconds(start));

  TLoad load(ports, opt.rate);
  load.Start();
  TFaults faults(ports, opt.cycle, udpPeer, tcpPeer, load);
  if (opt.faults) {
    faults.Start();
    ipcPeer.Start();
  }

  std::vector<TProcSample> samples;
  std::vector<std::pair<double, TStats>> stats;
  const auto loadStart = TClock::now();
  double nextSample = 0;
  while (Seconds(loadStart) < opt.seconds && daemon.Running()) {
    if (Seconds(loadStart) >= nextSample) {
      samples.push_back(SampleProc(daemon.Pid(), Seconds(loadStart)));
      stats.emplace_back(Seconds(loadStart), AskStatistics(ports.ctrl, 3000));
      const TProcSample& s = samples.back();
      const TStats& st = stats.back().second;
      std::printf("t=%5.0fs rss=%ld kB threads=%ld fds=%ld received=%s sent=%s offered=%lld\n", s.t, s.rssKb,
                  s.threads, s.fds, st.ok ? std::to_string(st.allReceived).c_str() : "(no answer)",
                  st.ok ? std::to_string(st.allSent).c_str() : "(no answer)",
                  static_cast<long long>(load.Offered()));
      std::fflush(stdout);
      nextSample += opt.report;
    }
    usleep(200000);
  }
  faults.Stop();
  ipcPeer.Stop();  // leaves the second daemon running
  load.Stop();
  const double faultSeconds = Seconds(loadStart);

  // Calm phase: every peer up, no faults; after it the queues drain. Every
  // block received in it must be delivered by every sender.
  TStats calmStart, calmEnd;
  int64_t udpPeerAtStart = 0, tcpPeerAtStart = 0, outReaderAtStart = 0;
  int64_t calmOffered = 0;
  if (daemon.Running()) {
    sleep(12);  // reconnect timer: two periods
    calmStart = AskStatistics(ports.ctrl, 10000);
    udpPeerAtStart = udpPeer.Blocks();
    tcpPeerAtStart = tcpPeer.Bytes();
    outReaderAtStart = outReader.Bytes();
    const int64_t offeredBefore = load.Offered();
    load.Start();
    sleep(static_cast<unsigned>(opt.calm));
    load.Stop();
    calmOffered = load.Offered() - offeredBefore;
    sleep(5);
    calmEnd = AskStatistics(ports.ctrl, 10000);
  }
  const bool crashed = !daemon.Running();

  TStats final = calmEnd;
  TProcSample after;
  if (!crashed) {
    sleep(5);
    after = SampleProc(daemon.Pid(), Seconds(loadStart));
  }

  std::printf("\n==== soak report ====\n");
  std::printf("machine load (1, 5, 15 min) at the start: %s; at the end: %s\n", loadAtStart.c_str(),
              LoadAverage().c_str());
  std::printf("fault phase %.0f s; offered in all: UDP blocks %lld, TCP blocks %lld (%lld bytes)\n", faultSeconds,
              static_cast<long long>(load.OfferedUdp()), static_cast<long long>(load.OfferedTcp()),
              static_cast<long long>(load.OfferedTcpBytes()));
  if (crashed) {
    const int st = daemon.Status();
    std::printf("CRASH: the daemon ended (%s %d)\n", WIFSIGNALED(st) ? "signal" : "exit",
                WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st));
  } else {
    std::printf("crashes: none, the daemon runs\n");
  }
  for (const auto& a : daemon.Alarms()) std::printf("alarm line: %s\n", a.c_str());

  std::printf("resident memory (kB) over time:\n");
  for (const auto& s : samples) std::printf("  t=%5.0fs %ld\n", s.t, s.rssKb);
  if (!crashed) std::printf("  after settling %ld\n", after.rssKb);
  const TProcSample* firstMinute = nullptr;
  for (const auto& s : samples)
    if (s.t >= 60) {
      firstMinute = &s;
      break;
    }
  if (firstMinute && !crashed && firstMinute->rssKb > 0) {
    long peak = after.rssKb;
    for (const auto& s : samples)
      if (s.t >= firstMinute->t) peak = std::max(peak, s.rssKb);
    std::printf("rss growth after the first minute: last %+.1f %%, peak %+.1f %%\n",
                100.0 * static_cast<double>(after.rssKb - firstMinute->rssKb) / static_cast<double>(firstMinute->rssKb),
                100.0 * static_cast<double>(peak - firstMinute->rssKb) / static_cast<double>(firstMinute->rssKb));
  }
  long mostThreads = before.threads;
  for (const auto& s : samples) mostThreads = std::max(mostThreads, s.threads);
  std::printf("threads before %ld, most while sampled %ld, after %ld; descriptors before %ld after %ld\n",
              before.threads, mostThreads, after.threads, before.fds, after.fds);
  std::printf("IPC peer daemon killed %d times for 6 s; its UDP peer got %lld blocks; the hung POST server took "
              "%lld connections\n",
              ipcPeer.Kills(), static_cast<long long>(ipcOutPeer.Blocks()),
              static_cast<long long>(hungPost.Connections()));

  if (final.ok) {
    std::printf("blocks received by the receivers: %lld (UDP %lld, TCP %lld)\n",
                static_cast<long long>(final.allReceived),
                static_cast<long long>(final.receivers.size() > 0 ? final.receivers[0] : 0),
                static_cast<long long>(final.receivers.size() > 1 ? final.receivers[1] : 0));
    const char* names[] = {"Sender_1 UDP client", "Sender_2 TCP client", "Sender_3 TCP server"};
    const int64_t peerGot[] = {udpPeer.Blocks(), -1, -1};
    for (size_t i = 0; i < final.senders.size() && i < 3; ++i) {
      const int64_t lost = final.allReceived - final.senders[i];
      const TOutage o = faults.OutageFor(i);
      std::printf("%s: sent %lld, not sent %lld; its %d outage windows (peer down or relay stalled, plus one "
                  "reconnect period) saw %lld blocks offered, of which the queue bound lets %lld wait",
                  names[i], static_cast<long long>(final.senders[i]), static_cast<long long>(lost), o.windows,
                  static_cast<long long>(o.offered), static_cast<long long>(101LL * o.windows));
      if (peerGot[i] >= 0) std::printf("; its peer got %lld blocks", static_cast<long long>(peerGot[i]));
      std::printf("\n");
    }
    std::printf("bytes: TCP peer of Sender_2 got %lld, reading client of Sender_3 got %lld\n",
                static_cast<long long>(tcpPeer.Bytes()), static_cast<long long>(outReader.Bytes()));
  } else if (!crashed) {
    std::printf("final STATISTICS: no answer within 10 s (the relay is stalled)\n");
  }
  if (calmStart.ok && calmEnd.ok && calmStart.senders.size() == 5 && calmEnd.senders.size() == 5) {
    const int64_t got = calmEnd.allReceived - calmStart.allReceived;
    std::printf("calm phase %d s: offered %lld blocks, received %lld; delivered by Sender_1 %lld (its peer got "
                "%lld), Sender_2 %lld, Sender_3 %lld; TCP bytes at the peers: %lld and %lld\n",
                opt.calm, static_cast<long long>(calmOffered), static_cast<long long>(got),
                static_cast<long long>(calmEnd.senders[0] - calmStart.senders[0]),
                static_cast<long long>(udpPeer.Blocks() - udpPeerAtStart),
                static_cast<long long>(calmEnd.senders[1] - calmStart.senders[1]),
                static_cast<long long>(calmEnd.senders[2] - calmStart.senders[2]),
                static_cast<long long>(tcpPeer.Bytes() - tcpPeerAtStart),
                static_cast<long long>(outReader.Bytes() - outReaderAtStart));
    bool lost = false;
    for (size_t i = 0; i < 3; ++i) lost |= calmEnd.senders[i] - calmStart.senders[i] != got;
    std::printf("calm phase: %s\n", lost ? "BLOCKS LOST without a fault" : "nothing lost");
  } else if (!crashed) {
    std::printf("calm phase: STATISTICS did not answer (%s at its start, %s at its end)\n",
                calmStart.ok ? "answered" : "no answer", calmEnd.ok ? "answered" : "no answer");
  }
  // The whole run per sender: every block offered to its queue is
  // delivered, not delivered, dropped or refused by the queue, or not sent
  // at shutdown; each exactly once. No sender has an output plug-in, so
  // every block received is offered to every queue.
  bool balanced = true;
  if (!crashed && final.ok && final.senders.size() == 5) {
    const bool stopped = daemon.Stop(30000);
    std::printf("stop with SIGTERM: %s\n", stopped ? "ended" : "DID NOT END within 30 s");
    const char* names[] = {"Sender_1 UDP client", "Sender_2 TCP client", "Sender_3 TCP server",
                           "Sender_4 POST to a hung server", "Sender_5 IPC"};
    for (size_t i = 0; i < 5; ++i) {
      const TDaemon::TSenderLines l = daemon.SenderLines(i);
      const int64_t offered = final.allReceived, delivered = final.senders[i];
      const int64_t sum = delivered + l.notDelivered + l.queueDropped + l.leftover;
      std::printf("%s: offered %lld = delivered %lld + not delivered %lld + dropped by the queue %lld + not sent at "
                  "shutdown %lld: %s\n",
                  names[i], static_cast<long long>(offered), static_cast<long long>(delivered),
                  static_cast<long long>(l.notDelivered), static_cast<long long>(l.queueDropped),
                  static_cast<long long>(l.leftover),
                  sum == offered ? "holds" : ("DOES NOT HOLD, off by " + std::to_string(sum - offered)).c_str());
      balanced = balanced && sum == offered;
    }
  } else {
    balanced = false;
    std::printf("the counts could not be checked: no final statistics\n");
  }
  std::printf("daemon lines: %zu traffic; status lines by shape:\n", daemon.TrafficLines());
  int shown = 0;
  for (const auto& [n, shape] : daemon.StatusLineCounts()) {
    if (++shown > 25) break;
    std::printf("  %6zu  %s\n", n, shape.substr(0, 110).c_str());
  }
  outReader.Stop();
  udpPeer.Stop();
  tcpPeer.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return crashed ? 2 : balanced ? 0 : 3;
}
