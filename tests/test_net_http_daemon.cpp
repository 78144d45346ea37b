// TTCPHttpDaemon and its handlers on 127.0.0.1, driven by curl and by raw
// sockets: files, POST bodies handed on, Basic authentication, the end of
// the connection right after the answer, the bounds, connections that hold
// no handler while they send, a port in use, the end of the daemon while a
// client is still sending or a request waits for a handler, and daemons
// replaced one after the other on the same socket, with their connections.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/datetime.h"
#include "net/socket.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "test_net_http_peers.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

const char kCurl[] = "/usr/bin/curl";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class HttpDaemonTest : public THttpDaemonFixture {
 protected:
  void SetUp() override {
    dir.WriteFile("www/index.html", "<p>index</p>");
    dir.WriteFile("www/a.txt", "alpha file");
    dir.WriteFile("secret.txt", "outside the root");
    config.HttpRoot = dir.Path() + "/www";
    config.HttpDefUri = "index.html";
    config.HttpUploadAct = true;
  }
  // A client that has sent its header and part of its body and waits (the
  // server holds `held` connections then); FinishSlow sends the rest.
  TFd SlowClient(size_t held = 1) {
    TFd fd = TcpConnect(port);
    SendAll(fd.Get(), "POST /in HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(WaitUntil([&] { return daemon->WaitingConnections() == held; }));
    // The handler of a request just answered may still be on its way out.
    EXPECT_TRUE(WaitUntil([&] { return daemon->ActiveThreads() == 0; }));
    return fd;
  }
  static void FinishSlow(const TFd& fd) { SendAll(fd.Get(), "defghij"); }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // curl's status code; the body lands in out.
  std::string Curl(std::vector<std::string> args, std::string* out = nullptr) {
    const std::string file = dir.Path() + "/curl.out";
    std::remove(file.c_str());
    args.insert(args.begin(), {"-s", "-S", "-o", file, "-w", "%{http_code}"});
    const TToolResult r = RunTool(kCurl, args);
    if (r.Status != 0) ADD_FAILURE() << r.Status << " " << r.Output;
    if (out) *out = ReadFile(file);
    return r.Output;
  }
};

TEST_F(HttpDaemonTest, CurlGetsFilesAndPostsBodies) {
  Start();
  std::string body;
  EXPECT_EQ(Curl({Url("/a.txt")}, &body), "200");
  EXPECT_EQ(body, "alpha file");
  EXPECT_EQ(Curl({Url("/")}, &body), "200");
  EXPECT_EQ(body, "<p>index</p>");
  EXPECT_EQ(Curl({Url("/missing")}, &body), "404");
  EXPECT_NE(body.find("404 - not found"), std::string::npos);
  EXPECT_EQ(Curl({"--path-as-is", Url("/../secret.txt")}, &body), "404");
  EXPECT_EQ(Curl({"--path-as-is", Url("/../../../../etc/passwd")}, &body), "404");
  EXPECT_EQ(Curl({"-I", Url("/a.txt")}), "504");

  const std::string payload = dir.WriteFile("payload.bin", std::string("binary\0\r\n\xff payload", 18));
  EXPECT_EQ(Curl({"--data-binary", "@" + payload, Url("/in")}), "200");
  EXPECT_EQ(Curl({"-X", "POST", Url("/in")}), "200");  // no body: nothing handed on
  ASSERT_EQ(rec.Bodies().size(), 1u);
  EXPECT_EQ(rec.Bodies()[0], ReadFile(payload));
  EXPECT_TRUE(rec.Lines().empty());
}

TEST_F(HttpDaemonTest, RawRequestsGetTheAnswersOfTheOldProtocol) {
  Start();
  const std::string head = RawHttp(port, "GET /a.txt HTTP/1.0\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(std::regex_match(head, std::regex("HTTP/1\\.0 200\r\nContent-type: Text/Html\r\nContent-length: 10\r\n"
                                                "Connection: close\r\nDate: [^\r]+\r\n\r\nalpha file")))
      << head;
  EXPECT_EQ(RawHttp(port, "GET /a.txt\r\n"), "HTTP/1.0 200\r\nalpha file");
  EXPECT_EQ(RawHttp(port, "GET\r\n"), "");
  EXPECT_EQ(RawHttp(port, "\r\n"), "");
  EXPECT_EQ(RawHttp(port, "POST / HTTP/1.0\r\ncontent-length: 3\r\n\r\nabc"), "HTTP/1.0 200\r\n\r\n");
  EXPECT_EQ(RawHttp(port, "PUT / HTTP/1.0\r\n\r\n"), "HTTP/1.0 504\r\n\r\n");
  EXPECT_EQ(RawHttp(port, "GET / FTP/1.0\r\n\r\n"), "");
  EXPECT_TRUE(rec.WaitLine("protocol error: \"HTTP/\" not found"));
  EXPECT_EQ(RawHttp(port, "POST / HTTP/1.0\r\nContent-Length: 5000000\r\n\r\n"), "HTTP/1.0 413\r\n\r\n");
  EXPECT_TRUE(rec.WaitLine("request body too large: 5000000"));
  EXPECT_EQ(rec.Bodies(), std::vector<std::string>{"abc"});
  // Only error lines leave, each with the daemon, not a handler, as sender.
  EXPECT_EQ(rec.Lines().size(), 2u);
  EXPECT_TRUE(rec.AllErrorsFrom(daemon.get()));
}

TEST_F(HttpDaemonTest, BasicLoginWithCurl) {
  config.HttpAuth = true;
  config.HttpUser = "relay";
  config.HttpPw = "Very$ecret";
  Start();
  EXPECT_EQ(Curl({"--data-binary", "one", Url("/")}), "401");
  EXPECT_EQ(Curl({"-u", "relay:wrong", "--data-binary", "two", Url("/")}), "401");
  EXPECT_EQ(Curl({"-u", "relay:Very$ecret", "--data-binary", "three", Url("/")}), "200");
  std::string body;
  EXPECT_EQ(Curl({"-u", "relay:Very$ecret", Url("/a.txt")}, &body), "200");
  EXPECT_EQ(body, "alpha file");
  const TToolResult challenge = RunTool(kCurl, {"-s", "-D", "-", "-o", "/dev/null", Url("/a.txt")});
  EXPECT_NE(challenge.Output.find("WWW-Authenticate: Basic realm=\"Tarvex\""), std::string::npos);
  EXPECT_EQ(rec.Bodies(), std::vector<std::string>{"three"});
  for (const auto& l : rec.Lines()) EXPECT_EQ(l.find("ecret"), std::string::npos) << l;
}

// The server ends its side as soon as the answer is out, while the client
// keeps its own open; a request that gets no answer sees the end as well.
TEST_F(HttpDaemonTest, EndsItsSideRightAfterTheAnswer) {
  Start();
  for (const std::string request : {"POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi", "GET\r\n"}) {
    TFd client = TcpConnect(port);
    SendAll(client.Get(), request);
    bool ended = false;
    const std::string answer = ReadToEnd(client.Get(), 20000, &ended);
    EXPECT_TRUE(ended) << request;
    EXPECT_EQ(answer, request[0] == 'P' ? "HTTP/1.0 200\r\n\r\n" : "");
  }
}

TEST_F(HttpDaemonTest, PortInUseEndsTheDaemonWithOneLine) {
  TFd holder = TcpListener();
  config.ListenPort = LocalPort(holder.Get());
  daemon = TTCPHttpDaemon::Create(config);
  rec.Watch(*daemon);
  ASSERT_TRUE(daemon->Start());
  ASSERT_TRUE(daemon->WaitFor(20000));
  EXPECT_EQ(rec.Lines(), std::vector<std::string>{"HTTP-Thread binding error: 98"});
  EXPECT_TRUE(daemon->ThreadError());
  EXPECT_EQ(daemon->ActiveThreads(), 0);
  // Nothing was accepted on the holder's behalf.
  TFd c = TcpConnect(config.ListenPort);
  EXPECT_TRUE(Accept(holder.Get(), 5000).Valid());
}

// A connection still sending its body when the server ends is closed
// without an answer, and nothing of it is handed on.
TEST_F(HttpDaemonTest, TerminateClosesAConnectionStillSendingItsBody) {
  Start();
  TFd slow = SlowClient();
  daemon->Terminate();
  ASSERT_TRUE(daemon->WaitFor(20000));
  bool ended = false;
  EXPECT_EQ(ReadToEnd(slow.Get(), 20000, &ended), "");
  EXPECT_TRUE(ended);
  EXPECT_TRUE(rec.Bodies().empty());
  EXPECT_EQ(daemon->ActiveThreads(), 0);
  // The address is free again.
  TFd again(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(again.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = Loopback(port);
  EXPECT_EQ(bind(again.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
}

// A replaced daemon stops at once; the request it was reading is finished
// by the replacement; nothing keeps it afterwards, however many
// replacements follow one another.
TEST_F(HttpDaemonTest, ReplacedDaemonsEndTheirRequestsGoOnAndTheyAreReleased) {
  Start();
  TFd slow = SlowClient();
  const std::weak_ptr<TTCPHttpDaemon> first = daemon;
  auto replace = [&] {
    auto next = TTCPHttpDaemon::Create(config, limits);
    rec.Watch(*next);
    next->TakeOverFrom(daemon);
    EXPECT_TRUE(next->Start());
    daemon = next;
  };
  replace();
  if (auto f = first.lock()) {
    EXPECT_TRUE(f->WaitFor(20000));
  }
  EXPECT_EQ(RawHttp(port, "GET /a.txt\r\n"), "HTTP/1.0 200\r\nalpha file");
  FinishSlow(slow);
  EXPECT_EQ(ReadToEnd(slow.Get()), "HTTP/1.0 200\r\n\r\n");
  EXPECT_TRUE(WaitUntil([&] { return first.expired(); }, 20000));

  // One after the other, each ends once it is replaced: with a wait of a
  // pass each, 30 would take some 15 s.
  std::vector<std::weak_ptr<TTCPHttpDaemon>> replaced;
  const int64_t start = MonotonicMs();
  for (int i = 0; i < 30; ++i) {
    replaced.push_back(daemon);
    std::shared_ptr<TTCPHttpDaemon> old = daemon;
    replace();
    ASSERT_TRUE(old->WaitFor(20000));
  }
  EXPECT_LT(MonotonicMs() - start, 10000);
  EXPECT_TRUE(WaitUntil([&] {
    return std::all_of(replaced.begin(), replaced.end(), [](const auto& w) { return w.expired(); });
  }));
  EXPECT_EQ(daemon->LocalPort(), port);
  EXPECT_EQ(RawHttp(port, "GET /a.txt\r\n"), "HTTP/1.0 200\r\nalpha file");
}

// Connections still waiting for their header when a daemon is replaced
// are served by the replacement; a connection that ends before its first
// byte replaces nothing.
TEST_F(HttpDaemonTest, AReplacementServesTheConnectionsThatWaitForTheirHeader) {
  Start();
  std::vector<TFd> halves;
  for (int i = 0; i < 5; ++i) {
    halves.push_back(TcpConnect(port));
    SendAll(halves.back().Get(), "POST /in HTTP/1.0\r\n");
  }
  TcpConnect(port);  // a probe
  ASSERT_TRUE(WaitUntil([&] { return daemon->WaitingConnections() == 5; }));
  const std::shared_ptr<TTCPHttpDaemon> first = daemon;
  daemon = TTCPHttpDaemon::Create(config, limits);
  rec.Watch(*daemon);
  daemon->TakeOverFrom(first);
  ASSERT_TRUE(daemon->Start());
  EXPECT_TRUE(first->WaitFor(20000));
  for (size_t i = 0; i < halves.size(); ++i) {
    const std::string body = "body " + std::to_string(i);
    SendAll(halves[i].Get(), "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(ReadToEnd(halves[i].Get()), "HTTP/1.0 200\r\n\r\n");
  }
  EXPECT_EQ(rec.Bodies().size(), 5u);
  EXPECT_EQ(rec.Lines(), std::vector<std::string>{"socket error: " + TBlockSocket::ErrorText(104)});
}

// Once the daemon that serves the socket is stopped for good, a connection
// a replaced one was reading is closed too.
TEST_F(HttpDaemonTest, StoppingTheServerClosesTheConnectionsOfReplacedDaemons) {
  Start();
  TFd slow = SlowClient();
  const std::shared_ptr<TTCPHttpDaemon> first = daemon;
  daemon = TTCPHttpDaemon::Create(config, limits);
  rec.Watch(*daemon);
  daemon->TakeOverFrom(first);
  ASSERT_TRUE(daemon->Start());
  ASSERT_TRUE(WaitUntil([&] { return daemon->LocalPort() == port; }));
  daemon->Terminate();
  EXPECT_TRUE(first->WaitFor(20000));
  EXPECT_TRUE(daemon->WaitFor(20000));
  bool ended = false;
  EXPECT_EQ(ReadToEnd(slow.Get(), 20000, &ended), "");
  EXPECT_TRUE(ended);
}

// Connections that have not sent their header, or are still sending their
// body, hold no handler, however many; complete requests beyond the
// handlers wait in the daemon and are served as handlers come free.
TEST_F(HttpDaemonTest, OnlyCompleteRequestsHoldHandlersTheRestWaitForOne) {
  limits.MaxHandlers = 2;
  Start();
  std::vector<TFd> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(TcpConnect(port));
  TFd half = TcpConnect(port);
  SendAll(half.Get(), "GET /a.txt HTTP/1.0\r\nHost: x\r\n");
  ASSERT_TRUE(WaitUntil([&] { return daemon->WaitingConnections() == 51; }));
  EXPECT_EQ(daemon->ActiveThreads(), 0);
  EXPECT_EQ(RawHttp(port, "GET /a.txt\r\n"), "HTTP/1.0 200\r\nalpha file");
  ASSERT_TRUE(WaitUntil([&] { return daemon->WaitingConnections() == 51; }));
  TFd s1 = SlowClient(52), s2 = SlowClient(53);

  rec.HoldBodies(true);
  std::vector<std::thread> posts;
  std::vector<std::string> answers(2);
  for (int i = 0; i < 2; ++i)
    posts.emplace_back([&, i] { answers[i] = RawHttp(port, "POST /in HTTP/1.0\r\nContent-Length: 4\r\n\r\nheld"); });
  ASSERT_TRUE(WaitUntil([&] { return daemon->ActiveThreads() == 2; }));
  TFd waiting = TcpConnect(port);
  SendAll(waiting.Get(), "GET /a.txt\r\n");
  EXPECT_FALSE(WaitReadable(waiting.Get(), 1500));
  EXPECT_EQ(daemon->ActiveThreads(), 2);
  rec.HoldBodies(false);
  for (auto& t : posts) t.join();
  EXPECT_EQ(answers, std::vector<std::string>(2, "HTTP/1.0 200\r\n\r\n"));
  EXPECT_EQ(ReadToEnd(waiting.Get()), "HTTP/1.0 200\r\nalpha file");
  FinishSlow(s1);
  EXPECT_EQ(ReadToEnd(s1.Get()), "HTTP/1.0 200\r\n\r\n");
  SendAll(half.Get(), "\r\n");
  EXPECT_TRUE(ReadToEnd(half.Get()).ends_with("\r\n\r\nalpha file"));
  FinishSlow(s2);
  EXPECT_EQ(ReadToEnd(s2.Get()), "HTTP/1.0 200\r\n\r\n");
  EXPECT_EQ(rec.Bodies(), (std::vector<std::string>{"held", "held", "abcdefghij", "abcdefghij"}));
  EXPECT_TRUE(WaitUntil([&] { return daemon->WaitingConnections() == 50; }));
}

// Beyond the bound of waiting connections the oldest waiting for its
// header is closed, once said; complete requests still get through.
TEST_F(HttpDaemonTest, BeyondTheWaitingBoundTheOldestIsClosed) {
  limits.MaxWaiting = 20;
  Start();
  std::vector<TFd> idle;
  for (int i = 0; i < 30; ++i) {
    idle.push_back(TcpConnect(port));
    // One at a time, so that the order of their accept is that of the list.
    ASSERT_TRUE(WaitUntil([&] { return daemon->WaitingConnections() == std::min<size_t>(i + 1, 20); }));
  }
  for (size_t i = 0; i < idle.size(); ++i) {
    bool ended = false;
    ReadToEnd(idle[i].Get(), i < 10 ? 20000 : 200, &ended);
    EXPECT_EQ(ended, i < 10) << i;
  }
  EXPECT_EQ(RawHttp(port, "GET /a.txt\r\n"), "HTTP/1.0 200\r\nalpha file");
  EXPECT_EQ(rec.Lines(), std::vector<std::string>{"HTTP-Thread 20 connections wait for their request: the oldest are closed"});
}

// Request lines and header lines too long are refused by a handler, as
// before, though the header never ends.
TEST_F(HttpDaemonTest, LinesTooLongGetAHandlerAndAreRefused) {
  limits.MaxLine = 100;
  Start();
  EXPECT_EQ(RawHttp(port, "GET /" + std::string(200, 'a')), "HTTP/1.0 414\r\n\r\n");
  EXPECT_EQ(RawHttp(port, "GET /a.txt HTTP/1.0\r\nX: " + std::string(200, 'a')), "HTTP/1.0 431\r\n\r\n");
}

TEST_F(HttpDaemonTest, ConcurrentPostsAllArrive) {
  Start();
  constexpr int kClients = 24;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string body = "block " + std::to_string(i);
      const std::string req =
          "POST /in HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (RawHttp(port, req) == "HTTP/1.0 200\r\n\r\n") ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kClients);
  auto bodies = rec.Bodies();
  std::sort(bodies.begin(), bodies.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kClients; ++i) expected.push_back("block " + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bodies, expected);
  // Finished handlers are freed at the daemon's next passes.
  EXPECT_TRUE(WaitUntil([&] { return daemon->ActiveThreads() == 0; }, 20000));
}

}  // namespace
