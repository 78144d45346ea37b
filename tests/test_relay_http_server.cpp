// The HTTP server endpoint of a receiver: request bodies reach the receive
// path, Open keeps one daemon, Close ends it, a port in use is reported, and
// a failed TLS handshake replaces the daemon by one that takes over the same
// port, however many handshakes fail at once.
#include <gtest/gtest.h>

#include <atomic>

#include <sys/socket.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ip_text.h"
#include "net/http_daemon.h"
#include "relay/endpoint_factory.h"
#include "relay/http_server_endpoint.h"
#include "relay/receive_path.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "test_net_http_peers.h"
#include "test_relay_support.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

class HttpServerEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogQueue();
    config = RelayConfig(protHttp, true, 0);
    config.HttpServer = LoopbackHttpConfig();
    config.HttpServer.ListenPort = FreePort(SOCK_STREAM);
    config.HttpServer.HttpUploadAct = true;
  }
  void TearDown() override {
    if (endpoint) endpoint->Close();
    endpoint.reset();
    EXPECT_TRUE(TWorkerThread::WaitForAll(30000));
    LogQueue.Clear();
  }
  // offer: where bodies go instead of OnBlock, when given.
  void Make(std::function<bool(const void*, int32_t)> offer = {}) {
    TEndpointContext ctx;
    ctx.OfferBlock = std::move(offer);
    ctx.Index = 0;
    ctx.Config = config;
    ctx.StatusPrefix = "RECEIVER_0: ";
    ctx.OnBlock = [this](const void* data, int32_t len) {
      std::lock_guard<std::mutex> g(m);
      blocks.emplace_back(static_cast<const char*>(data), static_cast<size_t>(len));
    };
    endpoint = std::dynamic_pointer_cast<THttpServerEndpoint>(MakeEndpoint(TEndpointRole::Receiver, ctx));
    ASSERT_TRUE(endpoint);
  }
  int ListeningPort() {
    EXPECT_TRUE(WaitUntil([&] { return endpoint->IsOpen(); }));
    return endpoint->Daemon()->LocalPort();
  }
  std::vector<std::string> Blocks() {
    std::lock_guard<std::mutex> g(m);
    return blocks;
  }

  TConfigData config;
  std::shared_ptr<THttpServerEndpoint> endpoint;
  std::mutex m;
  std::vector<std::string> blocks;
};

TEST_F(HttpServerEndpoint, BodiesReachTheReceivePathAndCloseEndsTheDaemon) {
  Make();
  EXPECT_FALSE(endpoint->IsOpen());
  EXPECT_TRUE(endpoint->Open());
  const int port = ListeningPort();
  const auto daemon = endpoint->Daemon();
  EXPECT_TRUE(endpoint->Open());
  EXPECT_EQ(endpoint->Daemon(), daemon);  // one daemon while it is held

  EXPECT_EQ(RawHttp(port, "POST /in HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello"), "HTTP/1.0 200\r\n\r\n");
  EXPECT_EQ(Blocks(), std::vector<std::string>{"hello"});
  EXPECT_EQ(RawHttp(port, "GET / FTP/1.0\r\n\r\n"), "");
  EXPECT_TRUE(WaitUntil([] { return LogHasLine("protocol error: \"HTTP/\" not found"); }));

  endpoint->Close();
  EXPECT_FALSE(endpoint->Daemon());
  EXPECT_TRUE(daemon->WaitFor(20000));
  EXPECT_TRUE(endpoint->Open());
  EXPECT_FALSE(endpoint->Daemon());  // nothing opens after Close
}

TEST_F(HttpServerEndpoint, PortInUseIsReportedAndOpenedAgainOnceFree) {
  TFd holder = TcpListener();
  config.HttpServer.ListenPort = LocalPort(holder.Get());
  Make();
  // Bound on the opening thread: known at once, no daemon started; told
  // once however often the check tries.
  const std::string refused = "RECEIVER_0: bind to 127.0.0.1:" + std::to_string(config.HttpServer.ListenPort) +
                              ": Address already in use; stays closed";
  for (int i = 0; i < 3; ++i) endpoint->Open();
  EXPECT_TRUE(LogHasLine("HTTP-Thread binding error: 98"));
  EXPECT_TRUE(LogHasLine(refused));
  EXPECT_EQ(LogQueue.Count(), 2u);
  EXPECT_FALSE(endpoint->Daemon());
  EXPECT_FALSE(endpoint->IsOpen());
  holder.Reset();
  // As the 5 s check does: it listens before it says so.
  endpoint->Open();
  EXPECT_TRUE(endpoint->IsOpen());
  EXPECT_TRUE(LogHasLine("RECEIVER_0: opened after all"));
  EXPECT_EQ(ListeningPort(), config.HttpServer.ListenPort);
}

TEST_F(HttpServerEndpoint, ABodyRefusedByTheReceivePathIsAnswered503) {
  std::atomic<bool> room{false};
  Make([&room](const void*, int32_t) { return room.load(); });
  endpoint->Open();
  const int port = ListeningPort();
  const std::string post = "POST /in HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(RawHttp(port, post), "HTTP/1.0 503\r\nRetry-After: 1\r\n\r\n");
  room = true;
  EXPECT_EQ(RawHttp(port, post), "HTTP/1.0 200\r\n\r\n");
}

// Once the shutdown has begun (the receive path is shut), a body that is
// still read to its end is answered 503: nobody relays it any more.
TEST_F(HttpServerEndpoint, ABodyAfterTheReceivePathWasShutIsAnswered503) {
  std::vector<PSenderEntry> noSenders;
  auto state = std::make_shared<TReceiveState>(0, config, noSenders);
  Make([state](const void* data, int32_t len) { return state->OfferBlock(data, len); });
  endpoint->Open();
  const int port = ListeningPort();
  const std::string post = "POST /in HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(RawHttp(port, post), "HTTP/1.0 200\r\n\r\n");
  state->Shut();
  EXPECT_EQ(RawHttp(port, post), "HTTP/1.0 503\r\nRetry-After: 1\r\n\r\n");
  EXPECT_EQ(state->TakeRefused(), 0u);  // not for want of room
}

TEST_F(HttpServerEndpoint, FailedHandshakeHandsThePortToANewDaemon) {
  TTempDir dir;
  TTestCerts certs(dir.Path());
  dir.WriteFile("www/a.txt", "served");
  config.HttpServer.Https = true;
  config.HttpServer.HttpRoot = dir.Path() + "/www";
  config.HttpServer.HttpCertFile = certs.ServerCert;
  config.HttpServer.HttpPrivKey = certs.ServerKey;
  config.HttpServer.HttpKeyPw = TTestCerts::kKeyPassword;
  config.HttpServer.ListenPort = FreePort(SOCK_STREAM);
  Make();
  endpoint->Open();
  const int port = ListeningPort();
  ASSERT_EQ(port, config.HttpServer.ListenPort);
  const auto first = endpoint->Daemon();

  // Several clients speak plain HTTP to the TLS port at once.
  std::vector<std::thread> plain;
  for (int i = 0; i < 4; ++i) plain.emplace_back([port] { RawHttp(port, "GET /a.txt HTTP/1.0\r\n\r\n"); });
  for (auto& t : plain) t.join();
  EXPECT_TRUE(WaitUntil([] { return LogHasLine("RECEIVER_0: restart HTTP-Listener"); }));
  EXPECT_TRUE(LogHasLine("Error while accepting SSL connection: "));
  EXPECT_TRUE(first->WaitFor(20000));
  EXPECT_NE(endpoint->Daemon(), first);

  // The daemon now held serves on the same port.
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/a.txt";
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto d = endpoint->Daemon();
        return d && d->LocalPort() == port && !d->Finished();
      },
      30000));
  const TToolResult r = RunTool("/usr/bin/curl", {"-s", "--cacert", certs.CaCert, url});
  EXPECT_EQ(r.Output, "served");
  EXPECT_FALSE(endpoint->Daemon()->ThreadError());
}

}  // namespace
