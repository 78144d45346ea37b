// What the relay keeps and reports under load, with the real daemon on
// 127.0.0.1:
//
//  flood:  a UDP receiver gets 3,000 blocks/s while 8 clients POST to an
//          HTTP receiver, one UDP sender: the answers, and whether every
//          body answered 200 reached the sender's peer;
//  stall:  an HTTP receiver, a POST sender whose server takes each request
//          and never answers, a UDP sender; 8 clients POST about 400
//          bodies/s: the share answered 200 from 3 s after the first POST,
//          and whether each of those reached the UDP peer;
//  log:    bursts of 300 and 2,000 datagrams with the log on: traffic lines
//          written to the log file, lines reported dropped, lines produced;
//  memory: 30 clients POST three 4 MiB bodies each while two TCP senders'
//          peers are down: peak resident memory, and 10 s after the burst
//          (against the bytes the queues may still hold);
//  poll:   10 polling receivers fetch 15 MiB answers every 3 s (a GET of
//          15 MiB may take longer than 1 s), two TCP senders' peers
//          down: peak resident memory;
//  away:   8 clients POST about 200 bodies/s to an HTTP receiver whose one
//          sender is a TCP client; 3 s in, its peer closes the connection
//          and stops listening for 4 s, then listens again: bodies answered
//          200, how many reached the peer, and what the daemon reported
//          (not delivered, dropped by the queue, not sent at shutdown).
//
// usage: bench_promise [--tarvex PATH] [--part all|flood|stall|log|memory|poll|away]
//                      [--seconds S]
// Runs about two minutes with the defaults.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/soak_peers.h"
#include "tests/support/loopback.h"

using namespace tarvex;
using namespace tarvex::bench;
namespace fs = std::filesystem;

namespace {

struct TOptions {
  std::string tarvex = BesideSelf("tarvex");
  std::string part = "all";
  double seconds = 10;
};

int64_t NowMs() { return NowNs() / 1000000; }

// A fresh directory under /tmp for one run's configuration and log.
std::string TempDir() {
  char tmpl[] = "/tmp/bench-promise-XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

// The resident memory of a process in KiB; -1 when gone.
long RssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Samples a process's resident memory every 10 ms and keeps the peak.
class TRssPeak : public soak::TLoop {
 public:
  explicit TRssPeak(pid_t pid) : pid_(pid) { Start(); }
  ~TRssPeak() override { Stop(); }
  long PeakKb() const { return peak_; }

 private:
  void Run() override {
    while (!stop_) {
      peak_ = std::max(peak_.load(), RssKb(pid_));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const pid_t pid_;
  std::atomic<long> peak_{0};
};

// The daemon with a configuration of its own, started and ready.
struct TDaemon {
  TDaemon(const TOptions& o, const std::string& dir, const std::string& ini)
      : child({o.tarvex, "-f", WriteIni(dir, ini)}, {"======== start listeners", " << inc_"}) {
    if (!child.WaitForCount(0, 1, 20000)) std::fprintf(stderr, "the daemon did not start\n");
  }
  static std::string WriteIni(const std::string& dir, const std::string& ini) {
    const std::string path = dir + "/relay.ini";
    std::ofstream(path) << ini;
    return path;
  }
  TChild child;
};

std::string Section(const std::string& name, int protocol, bool server, int port, const std::string& more = "") {
  return "[" + name + "]\nProtocol=" + std::to_string(protocol) + "\nbIpServer=" + (server ? "1" : "0") +
         "\nIpAddr=127.0.0.1\nIpPort=" + std::to_string(port) + "\n" + more;
}

std::string HttpReceiver(int n, int port) {
  return Section("Receiver_" + std::to_string(n), 4, true, port) + "[Receiver_Http_" + std::to_string(n) +
         "]\nHttpUploadAct=1\n";
}

// The status of one POST of body on a new connection; 0 when none came.
int Post(int port, const std::string& body) {
  return HttpStatus(port, "POST /in HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                    60000);
}

// The bodies that reached a peer. Any thread.
class TGotBodies {
 public:
  void Add(std::string body) {
    std::lock_guard<std::mutex> g(m_);
    got_.insert(std::move(body));
  }
  size_t Missing(const std::set<std::string>& bodies) {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (const auto& b : bodies) n += got_.count(b) == 0;
    return n;
  }
  size_t Count(const std::set<std::string>& bodies) { return bodies.size() - Missing(bodies); }

 private:
  std::mutex m_;
  std::set<std::string> got_;
};

// Keeps the datagrams starting with "body " that reach it.
class TBodyPeer : public soak::TLoop, public TGotBodies {
 public:
  TBodyPeer() { Start(); }
  ~TBodyPeer() override { Stop(); }
  int Port() const { return test::LocalPort(fd_.Get()); }

 private:
  void Run() override {
    char buf[65536];
    while (!stop_) {
      if (!test::WaitReadable(fd_.Get(), 100)) continue;
      const ssize_t n = recv(fd_.Get(), buf, sizeof buf, 0);
      if (n < 5 || std::memcmp(buf, "body ", 5) != 0) continue;
      Add(std::string(buf, static_cast<size_t>(n)));
    }
  }
  TFd fd_ = BigUdpSocket();
};

// What clients were answered.
struct TAnswers {
  std::mutex m;
  std::set<std::string> ok, refused;
  int other = 0;
  int lateSent = 0, lateOk = 0;
  void Add(int status, const std::string& body, bool late) {
    std::lock_guard<std::mutex> g(m);
    lateSent += late;
    if (status == 200) {
      ok.insert(body);
      lateOk += late;
    } else if (status == 503) {
      refused.insert(body);
    } else {
      ++other;
    }
  }
};

// Runs clients threads of body(client) and joins them.
void Clients(int clients, const std::function<void(int)>& body) {
  std::vector<std::thread> t;
  for (int c = 0; c < clients; ++c) t.emplace_back(body, c);
  for (auto& x : t) x.join();
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const int64_t until = NowMs() + timeoutMs;
  while (!done()) {
    if (NowMs() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void Flood(const TOptions& o) {
  const std::string dir = TempDir();
  TBodyPeer out;
  const int http = test::FreePort(SOCK_STREAM), udp = test::FreePort();
  TDaemon d(o, dir,
            "[General]\nNoOfReceivers=2\nNoOfSenders=1\n" + HttpReceiver(1, http) +
                Section("Receiver_2", 0, true, udp) + Section("Sender_1", 0, false, out.Port()));
  std::atomic<bool> flooding{true};
  std::thread flooder([&] {
    TFd fd = BigUdpSocket();
    uint32_t run = 0;
    while (flooding.load()) OfferStamps(fd.Get(), udp, 3000, 3000, run++);  // a second at a time
  });
  TAnswers a;
  const int64_t end = NowMs() + static_cast<int64_t>(o.seconds * 1000);
  Clients(8, [&](int c) {
    for (int i = 0; NowMs() < end; ++i) {
      const std::string body = "body " + std::to_string(c) + "/" + std::to_string(i);
      a.Add(Post(http, body), body, false);
    }
  });
  flooding.store(false);
  flooder.join();
  WaitFor([&] { return out.Missing(a.ok) == 0; }, 30000);
  std::printf("| flood: 3,000 blocks/s beside 8 POST clients, %.0f s | %zu answered 200, %zu answered 503, %d other "
              "| %zu of the 200 bodies reached the peer, %zu missing; %zu of the 503 bodies reached it |\n",
              o.seconds, a.ok.size(), a.refused.size(), a.other, out.Count(a.ok), out.Missing(a.ok),
              out.Count(a.refused));
}

void Stall(const TOptions& o) {
  const std::string dir = TempDir();
  TBodyPeer out;
  TFd silent = test::TcpListener();  // the kernel takes each request; nobody answers
  const int http = test::FreePort(SOCK_STREAM);
  TDaemon d(o, dir,
            "[General]\nNoOfReceivers=1\nNoOfSenders=2\n" + HttpReceiver(1, http) +
                Section("Sender_1", 4, false, 0) + "[Sender_HTTP_1]\nHttpClientUrl=http://127.0.0.1:" +
                std::to_string(test::LocalPort(silent.Get())) + "/\n" + Section("Sender_2", 0, false, out.Port()));
  TAnswers a;
  const int64_t start = NowMs();
  const int64_t end = start + static_cast<int64_t>(std::max(o.seconds, 6.0) * 1000);
  Clients(8, [&](int c) {
    for (int i = 0; NowMs() < end; ++i) {
      const std::string body = "body " + std::to_string(c) + "/" + std::to_string(i);
      a.Add(Post(http, body), body, NowMs() - start >= 3000);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  WaitFor([&] { return out.Missing(a.ok) == 0; }, 30000);
  std::printf("| stall: a POST sender whose server never answers, beside a UDP sender | from 3 s on: %d of %d "
              "POSTs answered 200 (%.1f %%); in all %zu answered 200, %zu answered 503 | %zu of the 200 bodies "
              "reached the UDP peer, %zu missing |\n",
              a.lateOk, a.lateSent, a.lateSent ? 100.0 * a.lateOk / a.lateSent : 0.0, a.ok.size(), a.refused.size(),
              out.Count(a.ok), out.Missing(a.ok));
}

// The lines of the log files under dir/log.
std::vector<std::string> LogLines(const std::string& dir) {
  std::vector<std::string> lines;
  for (const auto& f : fs::directory_iterator(dir + "/log")) {
    std::ifstream in(f.path());
    std::string l;
    while (std::getline(in, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
  }
  return lines;
}

// Sums the numbers that stand after prefix in the lines that hold it.
long SumAfter(const std::vector<std::string>& lines, const std::string& prefix) {
  long n = 0;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) n += std::atol(l.c_str() + prefix.size());
  return n;
}

void Log(const TOptions& o, int burst) {
  const std::string dir = TempDir();
  const int peerPort = test::FreePort();
  TFd peerFd = BigUdpSocket(peerPort);
  const int udp = test::FreePort();
  {
    TDaemon d(o, dir,
              "[General]\nNoOfReceivers=1\nNoOfSenders=1\n[Log]\nLogAct=1\nLogPath=" + dir + "/log/\n" +
                  Section("Receiver_1", 0, true, udp) + Section("Sender_1", 0, false, peerPort));
    TFd fd = BigUdpSocket();
    for (int i = 0; i < burst; ++i) SendStamp(fd.Get(), udp, 1, static_cast<uint32_t>(i));
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }  // SIGTERM: the shutdown's lines are written too
  long delivered = 0;
  char buf[2048];
  while (test::WaitReadable(peerFd.Get(), 0) && recv(peerFd.Get(), buf, sizeof buf, 0) > 0) ++delivered;
  const std::vector<std::string> lines = LogLines(dir);
  long inc = 0, outLines = 0;
  for (const auto& l : lines) {
    inc += l.find(" << inc_0 [") != std::string::npos;
    outLines += l.find(" >> out_0 [") != std::string::npos;
  }
  const long logDropped = SumAfter(lines, "Log : ");
  const long queueDropped = SumAfter(lines, "SENDER_0: queue full, ");
  // "SENDER_0: n blocks not delivered" and "SENDER_0: n blocks dropped, not
  // sent at shutdown"; the queue's lines add 0 here.
  const long leftover = SumAfter(lines, "SENDER_0: ");
  // Each block the daemon took in is delivered, not delivered, dropped from
  // the queue or left at shutdown; each delivered one has its out line.
  const long received = delivered + queueDropped + leftover;
  const long produced = received + delivered;
  std::printf("| log: burst of %d datagrams | %ld received by the daemon; %ld traffic lines produced, %ld written, "
              "%ld reported dropped | written + dropped - produced = %ld |\n",
              burst, received, produced, inc + outLines, logDropped, inc + outLines + logDropped - produced);
}

// Two TCP client senders whose peers are down.
std::string DownSenders() {
  return Section("Sender_1", 1, false, test::FreePort(SOCK_STREAM)) +
         Section("Sender_2", 1, false, test::FreePort(SOCK_STREAM));
}

void Memory(const TOptions& o) {
  const std::string dir = TempDir();
  const int http = test::FreePort(SOCK_STREAM);
  TDaemon d(o, dir, "[General]\nNoOfReceivers=1\nNoOfSenders=2\n" + HttpReceiver(1, http) + DownSenders());
  TRssPeak peak(d.child.Pid());
  const long before = RssKb(d.child.Pid());
  const std::string body(4u << 20, 'm');
  std::atomic<int> ok{0};
  Clients(30, [&](int) {
    for (int i = 0; i < 3; ++i) ok += Post(http, body) == 200;
  });
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long after = RssKb(d.child.Pid());
  // Each down sender's queue keeps at most 64 MiB: 16 of these bodies.
  const long queuedKb = 2 * 16 * 4096;
  std::printf("| memory: 30 clients x 3 POSTs of 4 MiB, two senders down | %d answered 200; resident %ld MB at "
              "start, peak %ld MB | 10 s later %ld MB: %ld MB above the %ld MB still queued |\n",
              ok.load(), before / 1024, peak.PeakKb() / 1024, after / 1024, (after - queuedKb) / 1024,
              queuedKb / 1024);
}

// Answers every request on its port with one body, for the polling receivers.
class TBigServer : public soak::TLoop {
 public:
  explicit TBigServer(size_t size) : body_(size, 'g') { Start(); }
  ~TBigServer() override { Stop(); }
  int Port() const { return test::LocalPort(listener_.Get()); }
  int Accepted() const { return accepted_; }

 private:
  void Run() override {
    std::vector<std::thread> served;
    while (!stop_) {
      if (!test::WaitReadable(listener_.Get(), 100)) continue;
      TFd c(accept(listener_.Get(), nullptr, nullptr));
      if (!c.Valid()) continue;
      ++accepted_;
      served.emplace_back([this, fd = std::move(c)]() mutable {
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos && test::WaitReadable(fd.Get(), 5000)) {
          const ssize_t n = recv(fd.Get(), buf, sizeof buf, 0);
          if (n <= 0) return;
          req.append(buf, static_cast<size_t>(n));
        }
        test::SendAll(fd.Get(), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                    "\r\nConnection: close\r\n\r\n" + body_);
      });
    }
    for (auto& t : served) t.join();
  }
  TFd listener_ = test::TcpListener();
  const std::string body_;
  std::atomic<int> accepted_{0};
};

void Poll(const TOptions& o) {
  const std::string dir = TempDir();
  TBigServer server(15u << 20);
  std::string ini = "[General]\nNoOfReceivers=10\nNoOfSenders=2\n";
  for (int i = 1; i <= 10; ++i)
    ini += Section("Receiver_" + std::to_string(i), 4, false, 0) + "[Receiver_Http_" + std::to_string(i) +
           "]\nHttpClientUrl=http://127.0.0.1:" + std::to_string(server.Port()) + "/\nHttpClientGetFreq=3\n";
  TDaemon d(o, dir, ini + DownSenders());
  TRssPeak peak(d.child.Pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(o.seconds * 1000)));
  std::printf("| poll: 10 GET pollers of 15 MiB answers, two senders down, %.0f s | %d GETs, %llu answers relayed "
              "| peak resident %ld MB, now %ld MB |\n",
              o.seconds, server.Accepted(), static_cast<unsigned long long>(d.child.Count(1)), peak.PeakKb() / 1024,
              RssKb(d.child.Pid()) / 1024);
}

// A TCP peer on a fixed port that reads the stream and keeps the bodies in
// it (each ends with ';'). Away: it closes its connection cleanly (its
// side first, then what the relay still sent is read to the end) and stops
// listening until it is back.
class TStreamPeer : public soak::TLoop, public TGotBodies {
 public:
  explicit TStreamPeer(int port) : port_(port) { Start(); }
  ~TStreamPeer() override { Stop(); }
  void Away(bool away) { away_ = away; }
  size_t Connections() const { return connections_; }

 private:
  void Take(const char* data, size_t n) {
    part_.append(data, n);
    for (size_t end; (end = part_.find(';')) != std::string::npos; part_.erase(0, end + 1))
      Add(part_.substr(0, end + 1));
  }
  void Run() override {
    TFd listener, conn;
    char buf[65536];
    while (!stop_) {
      if (away_) {
        if (conn.Valid()) {
          shutdown(conn.Get(), SHUT_WR);
          for (ssize_t n = 1; n > 0 && test::WaitReadable(conn.Get(), 2000);) {
            n = recv(conn.Get(), buf, sizeof buf, 0);
            if (n > 0) Take(buf, static_cast<size_t>(n));
          }
          conn.Reset();
        }
        listener.Reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (!listener.Valid()) listener = test::TcpListener(port_);
      if (!conn.Valid()) {
        if (test::WaitReadable(listener.Get(), 100)) {
          conn = TFd(accept(listener.Get(), nullptr, nullptr));
          part_.clear();
          connections_ += conn.Valid();
        }
        continue;
      }
      if (!test::WaitReadable(conn.Get(), 100)) continue;
      const ssize_t n = recv(conn.Get(), buf, sizeof buf, 0);
      if (n <= 0) {
        conn.Reset();
        continue;
      }
      Take(buf, static_cast<size_t>(n));
    }
  }
  const int port_;
  std::atomic<bool> away_{false};
  std::atomic<size_t> connections_{0};
  std::string part_;  // the reading thread's
};

void PeerAway(const TOptions& o) {
  const std::string dir = TempDir();
  const int http = test::FreePort(SOCK_STREAM), out = test::FreePort(SOCK_STREAM);
  TStreamPeer peer(out);
  TAnswers a;
  size_t connections = 0;
  {
    TDaemon d(o, dir,
              "[General]\nNoOfReceivers=1\nNoOfSenders=1\n[Log]\nLogAct=1\nLogPath=" + dir + "/log/\n" +
                  HttpReceiver(1, http) + Section("Sender_1", 1, false, out));
    WaitFor([&] { return peer.Connections() > 0; }, 15000);
    const int64_t start = NowMs();
    const int64_t end = start + static_cast<int64_t>(std::max(o.seconds, 12.0) * 1000);
    std::thread outage([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(3000));
      peer.Away(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(4000));
      peer.Away(false);
    });
    Clients(8, [&](int c) {
      for (int i = 0; NowMs() < end; ++i) {
        const std::string body = "body " + std::to_string(c) + "/" + std::to_string(i) + ";";
        a.Add(Post(http, body), body, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
    outage.join();
    WaitFor([&] { return peer.Missing(a.ok) == 0; }, 30000);
    connections = peer.Connections();
  }  // SIGTERM: the shutdown's lines are written too
  const std::vector<std::string> lines = LogLines(dir);
  const long queueDropped = SumAfter(lines, "SENDER_0: queue full, ");
  long notDelivered = 0, leftover = 0;
  for (const auto& l : lines) {
    if (l.rfind("SENDER_0: ", 0) != 0) continue;
    if (l.find(" blocks not delivered") != std::string::npos) notDelivered += std::atol(l.c_str() + 10);
    if (l.find(", not sent at shutdown") != std::string::npos) leftover += std::atol(l.c_str() + 10);
  }
  long refused = 0;
  for (const auto& l : lines)
    if (l.rfind("RECEIVER_0: queue full, ", 0) == 0) refused += std::atol(l.c_str() + 24);
  std::printf("| TCP peer away 4 s, back: 8 POST clients, about 200 bodies/s, one TCP client sender | %zu answered 200, "
              "%zu answered 503 (%ld reported), %d other | %zu of the 200 bodies reached the peer, %zu missing; "
              "reported: %ld not delivered, %ld dropped by the queue, %ld not sent at shutdown; %zu connections |\n",
              a.ok.size(), a.refused.size(), refused, a.other, peer.Count(a.ok), peer.Missing(a.ok), notDelivered,
              queueDropped, leftover, connections);
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--tarvex") o.tarvex = v;
    else if (k == "--part") o.part = v;
    else if (k == "--seconds") o.seconds = std::atof(v.c_str());
  }
  std::printf("| case | answers / figures | outcome |\n|---|---|---|\n");
  std::fflush(stdout);
  const auto run = [&](const char* part, const std::function<void()>& f) {
    if (o.part == "all" || o.part == part) {
      f();
      std::fflush(stdout);
    }
  };
  run("flood", [&] { Flood(o); });
  run("stall", [&] { Stall(o); });
  run("log", [&] {
    Log(o, 300);
    Log(o, 2000);
  });
  run("memory", [&] { Memory(o); });
  run("poll", [&] { Poll(o); });
  run("away", [&] { PeerAway(o); });
  return 0;
}
