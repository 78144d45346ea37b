// The HTTP server against clients that send nothing useful: TLS clients
// that never shake hands, and plain or TLS clients that stop half-way
// through the request line or trickle a byte now and then. Each is cut off
// by the one deadline of the request, far below the wait for the next
// byte; with every handler held by them, the server serves again once the
// deadline has passed.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/worker_thread.h"
#include "net/socket.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/tls_suite.h"
#include "support/tls_client.h"
#include "test_net_http_peers.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

class HttpBoundsTest : public TTlsSuite {
 protected:
  void SetUp() override {
    config = LoopbackHttpConfig();
    config.HttpRoot = dir_->Path() + "/www";
    limits.RequestDeadlineMs = 1500;
    limits.ReadTimeoutMs = 120000;  // a wait for the next byte alone would hold them for minutes
    limits.MaxHandlers = 4;
  }
  void TearDown() override {
    StopHttpDaemon(daemon);
    daemon.reset();
    EXPECT_TRUE(TWorkerThread::WaitForAll(30000));
  }
  void Start(bool https) {
    if (https) {
      config.Https = true;
      config.HttpCertFile = certs_->ServerCert;
      config.HttpPrivKey = certs_->ServerKey;
      config.HttpKeyPw = TTestCerts::kKeyPassword;
    }
    daemon = StartHttpDaemon(config, rec, limits);
    port = daemon->LocalPort();
    ASSERT_NE(port, 0);
  }

  THttpServerConfig config;
  THttpLimits limits;
  THttpRecorder rec;
  std::shared_ptr<TTCPHttpDaemon> daemon;
  int port = 0;
};

TEST_F(HttpBoundsTest, TlsClientsThatNeverShakeHandsAreCutOffAndTheServerServesAgain) {
  Start(true);
  // More silent connections than handlers: the last ones wait in the backlog.
  std::vector<TFd> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(TcpConnect(port));
  ASSERT_TRUE(WaitUntil([&] { return daemon->ActiveThreads() == limits.MaxHandlers; }));
  const TTlsClientContext ctx(certs_->CaCert);
  EXPECT_EQ(TlsRequest(ctx, port, "GET /a.txt\r\n"), "HTTP/1.0 200\r\nserved");
  for (auto& fd : silent) {
    bool ended = false;
    EXPECT_EQ(ReadToEnd(fd.Get(), 20000, &ended), "");
    EXPECT_TRUE(ended);
  }
  EXPECT_TRUE(rec.WaitLine("Error while accepting SSL connection: " + TBlockSocket::ErrorText(110)));
  EXPECT_GE(rec.SslErrors(), 6);
}

TEST_F(HttpBoundsTest, ClientsThatStopOrTrickleAreCutOffAtTheDeadline) {
  struct TCase {
    const char* Name;
    bool Https;
    bool Trickle;  // a byte every 100 ms, never a line end
  };
  const TCase cases[] = {
      {"plain, stops half-way", false, false},
      {"plain, trickles", false, true},
      {"tls, stops half-way", true, false},
      {"tls, trickles", true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THttpRecorder r;
    if (c.Https) {
      config.Https = true;
      config.HttpCertFile = certs_->ServerCert;
      config.HttpPrivKey = certs_->ServerKey;
      config.HttpKeyPw = TTestCerts::kKeyPassword;
    } else {
      config.Https = false;
    }
    auto d = StartHttpDaemon(config, r, limits);
    const int p = d->LocalPort();
    const TTlsClientContext ctx(certs_->CaCert);
    TFd plain;
    std::unique_ptr<TTlsConnection> tls;
    if (c.Https) {
      tls = std::make_unique<TTlsConnection>(ctx, p);
      ASSERT_TRUE(tls->Ok());
    } else {
      plain = TcpConnect(p);
    }
    auto write = [&](const std::string& s) {
      if (tls) return tls->Write(s);
      return send(plain.Get(), s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    };
    ASSERT_TRUE(write("GET /a.t"));
    if (c.Trickle) {
      // Until the server has ended the connection and a write fails; the
      // wait for the next byte is never reached.
      int sent = 0;
      while (sent < 200 && write("x")) {
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_LT(sent, 200);
    } else {
      bool ended = false;
      EXPECT_EQ(tls ? tls->ReadToEnd(&ended) : ReadToEnd(plain.Get(), 20000, &ended), "");
      EXPECT_TRUE(ended);
    }
    EXPECT_TRUE(r.WaitLine("socket error: " + TBlockSocket::ErrorText(110)));
    EXPECT_TRUE(r.Bodies().empty());
    StopHttpDaemon(d);
  }
}

}  // namespace
