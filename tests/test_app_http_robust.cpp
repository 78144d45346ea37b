// The real daemon with an HTTP(S) server receiver, against what clients and
// hosts do: TLS clients that never shake hands, a port probe beside TLS
// clients, port probes by the thousand, a process out of descriptors,
// slow headers and bodies under the test-only bounds, a port that is in
// use at start, a listen address given as a name, TLS files that are wrong
// until they are mended, a large file, more POST bodies than the sender can
// take beside a flood, and a sender whose peer stalls.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/datetime.h"
#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/proc_stat.h"
#include "support/run_tool.h"
#include "support/sanitized.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/tls_suite.h"
#include "support/tls_client.h"
#include "support/wait.h"
#include "test_app_relay_config.h"
#include "test_net_http_peers.h"

using namespace tarvex::test;

namespace {

const char kCurl[] = "/usr/bin/curl";

bool ExitedWith0(TDaemonProcess& d) {
  d.Signal(SIGTERM);
  int status = -1;
  return d.WaitExit(30000, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Receiver_1: an HTTP(S) server on port with the given keys; Sender_1: UDP
// to udpPeer.
std::string HttpIni(const TTempDir& dir, int port, int udpPeer, const std::string& receiverKeys,
                    const std::string& httpKeys) {
  return dir.WriteFile("relay.ini", "[General]\nNoOfReceivers=1\nNoOfSenders=1\n"
                                    "[Receiver_1]\nProtocol=4\nbIpServer=1\nIpPort=" + std::to_string(port) +
                                        "\nbLogHex=0\n" + receiverKeys + "[Receiver_Http_1]\nHttpUploadAct=1\n" +
                                        httpKeys + "[Sender_1]\nProtocol=0\nbIpServer=0\nIpAddr=127.0.0.1\nIpPort=" +
                                        std::to_string(udpPeer) + "\n");
}

class HttpRobust : public TTlsSuite {
 protected:
  std::string TlsKeys() const {
    return "Https=1\nHttpRoot=" + dir_->Path() + "/www\nHttpCertFile=" + certs_->ServerCert +
           "\nHttpPrivKey=" + certs_->ServerKey + "\nHttpKeyPw=" + TTestCerts::kKeyPassword + "\n";
  }
  std::string CurlStatus(const std::string& url) {
    return RunTool(kCurl, {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", certs_->CaCert, url}).Output;
  }

  TTempDir work;
  TFd peer = UdpSocket();
  const int port = FreePort(SOCK_STREAM);
};

TEST_F(HttpRobust, SilentTlsClientsAreCutOffAndTheServerServesAgain) {
  // The request deadline shortened from 120 s, so that the test need not wait that long.
  setenv("TARVEX_HTTP_REQUEST_MS", "3000", 1);
  TDaemonProcess d({"-f", HttpIni(work, port, LocalPort(peer.Get()), "IpAddr=127.0.0.1\n", TlsKeys())});
  unsetenv("TARVEX_HTTP_REQUEST_MS");
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/a.txt";
  ASSERT_TRUE(WaitUntil([&] { return CurlStatus(url) == "200"; }, 20000)) << d.Output();
  // More connections than handlers, none of which ever starts the handshake.
  std::vector<TFd> silent;
  for (int i = 0; i < 130; ++i) silent.push_back(TcpConnect(port));
  EXPECT_TRUE(WaitUntil([&] { return CurlStatus(url) == "200"; }, 60000)) << d.Output();
  for (auto& fd : silent) {
    bool ended = false;
    ReadToEnd(fd.Get(), 30000, &ended);
    EXPECT_TRUE(ended);
  }
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// A client's own handshake failure is told and replaces nothing: one that
// closes after four bytes, curl rejecting our certificate. Plain HTTP to
// the TLS port still replaces the server once.
TEST_F(HttpRobust, OnlyOurOwnTlsFailuresReplaceTheServer) {
  TDaemonProcess d({"-f", HttpIni(work, port, LocalPort(peer.Get()), "IpAddr=127.0.0.1\n", TlsKeys())});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/a.txt";
  ASSERT_TRUE(WaitUntil([&] { return CurlStatus(url) == "200"; }, 20000)) << d.Output();
  for (int i = 0; i < 3; ++i) {
    TFd fd = TcpConnect(port);
    SendAll(fd.Get(), std::string("\x16\x03\x01\x02", 4));
  }
  EXPECT_EQ(RunTool(kCurl, {"-s", "-o", "/dev/null", "-w", "%{http_code}", url}).Output, "000");
  EXPECT_TRUE(d.WaitForCount("Error while accepting SSL connection: ", 4)) << d.Output();
  EXPECT_EQ(CurlStatus(url), "200");
  EXPECT_EQ(d.CountLines("restart HTTP-Listener"), 0u) << d.Output();
  RawHttp(port, "GET /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(d.WaitForLine("RECEIVER_0: restart HTTP-Listener")) << d.Output();
  EXPECT_EQ(CurlStatus(url), "200");
  EXPECT_EQ(d.CountLines("restart HTTP-Listener"), 1u) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

TEST_F(HttpRobust, PortProbesBesideTlsClientsLoseNoRequest) {
  TDaemonProcess d({"-f", HttpIni(work, port, LocalPort(peer.Get()), "IpAddr=127.0.0.1\n", TlsKeys())});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  const TTlsClientContext ctx(certs_->CaCert);
  ASSERT_TRUE(WaitUntil([&] { return TlsRequest(ctx, port, "GET /a.txt\r\n") == "HTTP/1.0 200\r\nserved"; }, 20000));

  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, lost{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!stop.load()) (TlsRequest(ctx, port, "GET /a.txt\r\n") == "HTTP/1.0 200\r\nserved" ? served : lost)++;
    });
  }
  // A port probe: open and close a plain TCP connection 10 times a second.
  for (int i = 0; i < 40; ++i) {
    TcpConnect(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop.store(true);
  for (auto& t : clients) t.join();
  EXPECT_EQ(lost.load(), 0) << served.load() << " served";
  EXPECT_GT(served.load(), 0);
  // A probe ends before its first byte: no failure of the TLS layer.
  EXPECT_EQ(d.CountLines("RECEIVER_0: restart HTTP-Listener"), 0u) << d.Output();
  EXPECT_EQ(CurlStatus("https://127.0.0.1:" + std::to_string(port) + "/a.txt"), "200");
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// Each probe is told as a handshake that ended before it began; nothing of
// it stays, so memory stays flat and the run ends cleanly.
TEST_F(HttpRobust, PlainProbesOfTheTlsPortLeaveMemoryFlatAndTheRunEndsCleanly) {
  TDaemonProcess d({"-f", HttpIni(work, port, LocalPort(peer.Get()), "IpAddr=127.0.0.1\n", TlsKeys())});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/a.txt";
  ASSERT_TRUE(WaitUntil([&] { return CurlStatus(url) == "200"; }, 20000)) << d.Output();
  const std::string failed = "Error while accepting SSL connection";
  size_t probes = 0;
  // In rounds of 100 that each wait for their lines, well within the
  // listen backlog: probes beyond it would wait for the kernel to resend
  // their connection request, seconds each on a busy host.
  auto probe = [&](int n) {
    for (int done = 0; done < n; done += 100) {
      for (int i = 0; i < std::min(100, n - done); ++i) TcpConnect(port);
      probes += static_cast<size_t>(std::min(100, n - done));
      // Every probe has been served once each has its line.
      ASSERT_TRUE(d.WaitForCount(failed, probes, 60000)) << d.CountLines(failed) << " of " << probes;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  probe(200);
  const long before = RssKb(d.Pid());
  probe(1500);
  const long after = RssKb(d.Pid());
  // About 1.7 KB per probe were kept before.
  if (!kSanitized) {
    EXPECT_LT(after - before, 1024) << before << " KiB before, " << after << " KiB after";
  }
  EXPECT_EQ(CurlStatus(url), "200");
  EXPECT_TRUE(ExitedWith0(d)) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// Out of descriptors the accept loop refuses a connection now and then and
// rests in between instead of spinning, says so once, and serves again once
// descriptors are free.
TEST_F(HttpRobust, AtTheDescriptorLimitTheAcceptLoopRestsSaysSoOnceAndServesAgain) {
  TDaemonProcess d({"-f", HttpIni(work, port, LocalPort(peer.Get()), "IpAddr=127.0.0.1\n", "")});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/in";
  auto post = [&](const std::string& body) {
    return RunTool(kCurl, {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", body, url}).Output;
  };
  ASSERT_TRUE(WaitUntil([&] { return post("first") == "200"; }, 20000)) << d.Output();
  EXPECT_EQ(Receive(peer.Get()), "first");

  // No descriptor number is left to the daemon, once the handler of that
  // request has been freed (at the server's next pass, within a second).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  rlimit old{};
  ASSERT_EQ(prlimit(d.Pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  const rlimit low{static_cast<rlim_t>(FirstFreeFd(d.Pid())), old.rlim_max};
  ASSERT_EQ(prlimit(d.Pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<TFd> waiting;
  for (int i = 0; i < 100; ++i) waiting.push_back(TcpConnect(port));
  const std::string said = "HTTP-Thread accept error: " + std::string(std::strerror(EMFILE));
  ASSERT_TRUE(d.WaitForLine(said.substr(0, 40), 20000)) << d.Output();

  // A loop that spins uses a whole core; resting, it uses next to nothing,
  // and says nothing more.
  const size_t lines = d.CountLines("HTTP-Thread accept error");
  const auto t0 = ThreadCpuTicks(d.Pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto t1 = ThreadCpuTicks(d.Pid());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long busiest = 0;
  for (const auto& [tid, ticks] : t1)
    if (t0.count(tid)) busiest = std::max(busiest, ticks - t0.at(tid));
  EXPECT_LT(static_cast<double>(busiest) / static_cast<double>(sysconf(_SC_CLK_TCK)), 0.4 * seconds)
      << busiest << " ticks in " << seconds << " s";
  EXPECT_EQ(d.CountLines("HTTP-Thread accept error"), lines) << d.Output();

  ASSERT_EQ(prlimit(d.Pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_TRUE(WaitUntil([&] { return post("again") == "200"; }, 30000)) << d.Output();
  EXPECT_EQ(Receive(peer.Get()), "again");
  EXPECT_TRUE(ExitedWith0(d)) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// The test-only bounds: the header bound (TARVEX_HTTP_HEADER_MS) cuts off
// a client that trickles its header lines; the body's minimum rate
// (TARVEX_HTTP_BODY_RATE) serves a steady body that takes longer than the
// header bound and cuts off one below the rate.
TEST_F(HttpRobust, TheHeaderBoundAndTheBodyRateHoldInTheDaemon) {
  setenv("TARVEX_HTTP_HEADER_MS", "1500", 1);
  setenv("TARVEX_HTTP_BODY_RATE", "2048", 1);
  TDaemonProcess d({"-f", HttpIni(work, port, LocalPort(peer.Get()), "IpAddr=127.0.0.1\n", "")});
  unsetenv("TARVEX_HTTP_HEADER_MS");
  unsetenv("TARVEX_HTTP_BODY_RATE");
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  ASSERT_TRUE(WaitUntil([&] { return TcpConnect(port).Valid(); }, 20000));
  struct TCase {
    const char* Name;
    std::string Head;  // sent at once
    std::string Paced;  // sent in pieces, one every 125 ms
    size_t Piece;
    bool Served;
  };
  std::string body(12288, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  const std::string post = "POST /in HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const TCase cases[] = {
      // 40 s for the header lines; the bound is 1.5 s.
      {"header lines trickle", "", post + std::string(320, 'x'), 1, false},
      // 12 KiB at 4 KiB/s: 3 s, the bound 1.5 s + 6 s.
      {"steady body", post, body, 512, true},
      // 12 KiB at 1 KiB/s: 12 s, the bound 1.5 s + 6 s.
      {"body below the rate", post, body, 128, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFd fd = TcpConnect(port);
    SendAll(fd.Get(), c.Head);
    bool cut = false;
    SendPaced(
        fd.Get(), c.Paced.size(), c.Piece, 125,
        [&](size_t at, size_t n) { return send(fd.Get(), c.Paced.data() + at, n, MSG_NOSIGNAL) > 0; }, &cut);
    EXPECT_EQ(cut, !c.Served);
    if (c.Served) {
      EXPECT_EQ(ReadToEnd(fd.Get()), "HTTP/1.0 200\r\n\r\n");
      EXPECT_EQ(Receive(peer.Get()), body);
    }
  }
  EXPECT_TRUE(d.WaitForCount("socket error: Connection timed out", 2)) << d.Output();
  EXPECT_EQ(d.CountLines("socket error: Connection timed out"), 2u) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

TEST_F(HttpRobust, APortInUseAtStartIsOpenedOnceFreed) {
  TFd holder = TcpListener(port);
  ASSERT_TRUE(holder.Valid());
  TDaemonProcess d({"-f", HttpIni(work, port, LocalPort(peer.Get()), "IpAddr=127.0.0.1\n", "")});
  ASSERT_TRUE(d.WaitForLine("HTTP-Thread binding error: 98")) << d.Output();
  holder.Reset();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/in";
  EXPECT_TRUE(WaitUntil(
      [&] { return RunTool(kCurl, {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "late", url})
                       .Output == "200"; },
      30000))
      << d.Output();
  EXPECT_EQ(Receive(peer.Get()), "late");
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// A listen address given as a name listens where the name points, never on
// every interface; an empty one is refused once.
TEST_F(HttpRobust, AListenNameIsResolvedAndAnEmptyAddressIsRefusedOnce) {
  const auto check = ShortCheckPeriod(300);
  const int udpPort = FreePort();
  const std::string ini = work.WriteFile(
      "relay.ini", "[General]\nNoOfReceivers=2\nNoOfSenders=1\n"
                   "[Receiver_1]\nProtocol=4\nbIpServer=1\nbLogHex=0\nIpAddr=localhost\nIpPort=" + std::to_string(port) +
                   "\n[Receiver_2]\nProtocol=0\nbIpServer=1\nbBind=1\nBindIp=\nIpPort=" + std::to_string(udpPort) +
                   "\n[Sender_1]\nbIpServer=0\nbLogHex=0\nIpPort=" + std::to_string(LocalPort(peer.Get())) + "\n");
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  const auto lines = d.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "HTTP-Server: 127.0.0.1:" + std::to_string(port)), lines.end())
      << d.Output();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/in";
  EXPECT_TRUE(WaitUntil(
      [&] { return RunTool(kCurl, {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "named", url})
                       .Output == "200"; },
      20000))
      << d.Output();
  EXPECT_EQ(Receive(peer.Get()), "named");
  const std::string udp = "RECEIVER_1: BindIp=: no address given; stays closed";
  EXPECT_TRUE(d.WaitForLine(udp)) << d.Output();
  // The checks say nothing more.
  EXPECT_FALSE(d.WaitForCount(udp, 2, 2000)) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// The TLS files are loaded and checked at each opening: a missing or wrong
// file is told once, nothing listens, and the receiver opens once the
// files are right.
TEST_F(HttpRobust, BadTlsFilesKeepTheReceiverClosedUntilTheyAreMended) {
  const auto check = ShortCheckPeriod(300);
  const std::string cert = work.Path() + "/cert.pem", key = work.Path() + "/key.pem";
  const std::string keys = "Https=1\nHttpRoot=" + dir_->Path() + "/www\nHttpCertFile=" + cert + "\nHttpPrivKey=" +
                           key + "\nHttpKeyPw=" + TTestCerts::kKeyPassword + "\n";
  std::filesystem::create_directory(cert);  // a directory where the certificate should be
  TDaemonProcess d({"-f", HttpIni(work, port, LocalPort(peer.Get()), "IpAddr=127.0.0.1\n", keys)});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  const std::string isDir = "RECEIVER_0: certificate file " + cert + ": is a directory; stays closed";
  ASSERT_TRUE(d.WaitForLine(isDir)) << d.Output();

  std::filesystem::remove(cert);
  const std::string missing = "RECEIVER_0: certificate file " + cert + ": No such file or directory; stays closed";
  ASSERT_TRUE(d.WaitForLine(missing)) << d.Output();

  // The certificate, but the client's key beside it.
  std::filesystem::copy_file(certs_->ServerCert, cert);
  std::filesystem::copy_file(certs_->ClientKey, key);
  const std::string mismatch = "RECEIVER_0: private key file " + key + " does not match certificate file " + cert;
  ASSERT_TRUE(d.WaitForLine(mismatch)) << d.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const auto& l : {isDir, missing, mismatch}) EXPECT_EQ(d.CountLines(l), 1u) << l << "\n" << d.Output();
  EXPECT_FALSE(TcpConnect(port).Valid());
  EXPECT_EQ(d.CountLines("restart HTTP-Listener"), 0u) << d.Output();

  std::filesystem::copy_file(certs_->ServerKey, key, std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(d.WaitForLine("RECEIVER_0: opened after all")) << d.Output();
  EXPECT_TRUE(WaitUntil([&] { return CurlStatus("https://127.0.0.1:" + std::to_string(port) + "/a.txt") == "200"; },
                        20000))
      << d.Output();
  EXPECT_EQ(d.CountLines("RECEIVER_0: opened after all"), 1u) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

TEST_F(HttpRobust, ALargeFileIsServedWhole) {
  // 24 MiB and a bit, with a pattern that shows any piece out of place.
  std::string data(24 * 1024 * 1024 + 12345, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 65536) & 0xFF);
  work.WriteFile("www/big.bin", data);
  TDaemonProcess d({"-f", HttpIni(work, port, LocalPort(peer.Get()), "IpAddr=127.0.0.1\n",
                                  "HttpRoot=" + work.Path() + "/www\n")});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
  const std::string out = work.Path() + "/got.bin";
  ASSERT_TRUE(WaitUntil(
      [&] { return RunTool(kCurl, {"-s", "-o", out, "-w", "%{http_code}", url}).Output == "200"; }, 30000));
  std::ifstream f(out, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// What clients were answered, body by body.
struct TAnswers {
  std::mutex mutex;
  std::set<std::string> ok, refused;
  int other = 0;
  // POSTs sent from a given moment on, and how many of them got 200.
  int lateSent = 0, lateOk = 0;

  void Post(int port, const std::string& body, bool late) {
    const std::string a =
        RawHttp(port, "POST /in HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::lock_guard<std::mutex> g(mutex);
    lateSent += late;
    if (a == "HTTP/1.0 200\r\n\r\n") {
      ok.insert(body);
      lateOk += late;
    } else if (a == "HTTP/1.0 503\r\nRetry-After: 1\r\n\r\n") {
      refused.insert(body);
    } else {
      ++other;
    }
  }
};

// Collects the bodies (datagrams starting with "body ") that reach a UDP peer.
class TBodyPeer {
 public:
  TBodyPeer()
      : reader_([this] {
          while (reading_.load()) {
            const std::string d = Receive(fd_.Get(), 100);
            if (d.rfind("body ", 0) != 0) continue;
            std::lock_guard<std::mutex> g(mutex_);
            got_.insert(d);
          }
        }) {}
  ~TBodyPeer() {
    reading_.store(false);
    reader_.join();
  }
  int Port() const { return LocalPort(fd_.Get()); }
  bool Has(const std::set<std::string>& bodies) {
    std::lock_guard<std::mutex> g(mutex_);
    return std::includes(got_.begin(), got_.end(), bodies.begin(), bodies.end());
  }
  std::set<std::string> Got() {
    std::lock_guard<std::mutex> g(mutex_);
    return got_;
  }

 private:
  TFd fd_ = UdpSocket();
  std::mutex mutex_;
  std::set<std::string> got_;
  std::atomic<bool> reading_{true};
  std::thread reader_;
};

// A UDP receiver floods the one UDP sender while clients POST: every body
// answered 200 reaches the sender's peer, however many blocks come after
// it; the others are answered 503 with Retry-After and reach nobody.
TEST_F(HttpRobust, BodiesAnswered200BesideAFloodAreAllDeliveredTheRest503) {
  TBodyPeer out;
  const int flood = FreePort();
  TDaemonProcess d({"-f", WriteRelayIni(work, {{4, true, port, {{"HttpUploadAct", "1"}}}, {0, true, flood, {}}},
                                        {{0, false, out.Port(), {}}})});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  ASSERT_TRUE(WaitUntil([&] { return TcpConnect(port).Valid(); }, 20000));
  std::atomic<bool> flooding{true};
  std::thread flooder([&] {
    TFd c = UdpSocket();
    while (flooding.load()) {
      for (int i = 0; i < 30; ++i) SendTo(c.Get(), flood, "flood block");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  TAnswers answers;
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 100; ++i)
        answers.Post(port, "body " + std::to_string(c) + "/" + std::to_string(i) + std::string(20, '.'), false);
    });
  }
  for (auto& t : clients) t.join();
  flooding.store(false);
  flooder.join();
  EXPECT_EQ(answers.other, 0);
  EXPECT_EQ(answers.ok.size() + answers.refused.size(), 800u);
  EXPECT_GT(answers.ok.size(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return out.Has(answers.ok); }, 60000))
      << answers.ok.size() << " answered 200, " << out.Got().size() << " arrived";
  // Nothing that was refused comes later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const std::string& b : out.Got()) EXPECT_EQ(answers.ok.count(b), 1u) << b;
  if (!answers.refused.empty()) {
    EXPECT_GE(d.CountLines(" bodies answered 503"), 1u) << d.Output();
  }
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// A POST sender whose server takes each request and never answers, beside a
// healthy UDP sender: two seconds after its POST began it counts as down,
// and from then on it holds no client back; what the UDP peer gets is every
// body answered 200.
TEST_F(HttpRobust, AStalledPostSenderCausesNo503) {
  TBodyPeer out;
  TFd silent = TcpListener();
  TDaemonProcess d({"-f", WriteRelayIni(work, {{4, true, port, {{"HttpUploadAct", "1"}}}},
                                        {{4, false, 0, {{"HttpClientUrl", "http://127.0.0.1:" +
                                                                              std::to_string(LocalPort(silent.Get())) +
                                                                              "/"}}},
                                         {0, false, out.Port(), {}}})});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  ASSERT_TRUE(WaitUntil([&] { return TcpConnect(port).Valid(); }, 20000));
  TAnswers answers;
  const int64_t start = tarvex::MonotonicMs();
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      // About 200 bodies a second in all: well within what the UDP sender
      // carries, so that only the stalled sender could hold clients back.
      for (int i = 0; tarvex::MonotonicMs() - start < 7000; ++i) {
        answers.Post(port, "body " + std::to_string(c) + "/" + std::to_string(i), tarvex::MonotonicMs() - start >= 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answers.other, 0);
  ASSERT_GT(answers.lateSent, 0);
  // A lower bound: a loaded host may stretch the time before the stall.
  EXPECT_GE(answers.lateOk * 10, answers.lateSent * 9) << answers.lateOk << " of " << answers.lateSent;
  EXPECT_TRUE(WaitUntil([&] { return out.Has(answers.ok); }, 60000))
      << answers.ok.size() << " answered 200, " << out.Got().size() << " arrived";
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

}  // namespace
