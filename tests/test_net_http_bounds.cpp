// The HTTP server against clients that send nothing useful: TLS clients
// that never shake hands, and plain or TLS clients that stop half-way
// through the request line or trickle a byte now and then (over TLS also
// the bytes of one record). Each is cut off by the header bound, far below
// the wait for the next byte; with every handler held by them, the server
// serves again once the bound has passed. A body has a bound of its own,
// with a minimum rate: a steady slow sender is served, a trickler is not.
#include <gtest/gtest.h>

#include <algorithm>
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
    limits.HeaderDeadlineMs = 1500;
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

TEST_F(HttpBoundsTest, ClientsThatStopOrTrickleAreCutOffAtTheHeaderBound) {
  enum class TSend { Stop, Bytes, RecordBytes };
  struct TCase {
    const char* Name;
    bool Https;
    TSend How;
  };
  // Trickling: a byte (or a TLS record of one byte) every 50 ms, never a
  // line end; the bytes of one TLS record one at a time, so that no record
  // is ever complete.
  const TCase cases[] = {
      {"plain, stops half-way", false, TSend::Stop},
      {"plain, trickles", false, TSend::Bytes},
      {"tls, stops half-way", true, TSend::Stop},
      {"tls, trickles records", true, TSend::Bytes},
      {"tls, trickles the bytes of one record", true, TSend::RecordBytes},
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
    const int fd = tls ? tls->Fd() : plain.Get();
    auto write = [&](const std::string& s) {
      if (tls) return tls->Write(s);
      return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    };
    if (c.How == TSend::Stop) {
      ASSERT_TRUE(write("GET /a.t"));
      bool ended = false;
      EXPECT_EQ(tls ? tls->ReadToEnd(&ended) : ReadToEnd(fd, 20000, &ended), "");
      EXPECT_TRUE(ended);
    } else {
      // 400 pieces take 20 s; the server ends the connection long before.
      const std::string request = "GET /a.txt HTTP/1.0\r\nX-Pad: " + std::string(400, 'x') + "\r\n\r\n";
      const std::string bytes = c.How == TSend::RecordBytes ? tls->Seal(request) : request;
      bool cut = false;
      const size_t sent = SendPaced(
          tls ? -1 : fd, std::min<size_t>(bytes.size(), 400), 1, 50,
          [&](size_t at, size_t n) {
            if (c.How == TSend::RecordBytes)
              return send(fd, bytes.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
            return write(bytes.substr(at, n));
          },
          &cut);
      EXPECT_TRUE(cut) << sent << " bytes sent";
    }
    EXPECT_TRUE(r.WaitLine("socket error: " + TBlockSocket::ErrorText(110)));
    EXPECT_TRUE(r.Bodies().empty());
    EXPECT_FALSE(r.HasLine("HTTP Result"));
    StopHttpDaemon(d);
  }
}

// The body has its own bound: the header bound plus its length at the
// minimum rate. A steady sender well over the header bound is served; one
// below the rate is cut off, and nothing of its body is handed on.
TEST_F(HttpBoundsTest, ASteadySlowBodyIsServedATricklingOneCutOff) {
  limits.HeaderDeadlineMs = 1000;
  limits.MinBodyRate = 1024;
  config.HttpUploadAct = true;
  struct TCase {
    const char* Name;
    bool Https;
    size_t Length;
    size_t Piece;  // sent every 125 ms
    bool Served;
  };
  const TCase cases[] = {
      // 8 KiB at 2 KiB/s: 4 s, the bound 1 s + 8 s.
      {"plain, steady", false, 8192, 256, true},
      {"tls, steady", true, 8192, 256, true},
      // 4 KiB at 256 B/s: 16 s, the bound 1 s + 4 s.
      {"plain, trickles", false, 4096, 32, false},
      {"tls, trickles", true, 4096, 32, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THttpRecorder r;
    config.Https = c.Https;
    if (c.Https) {
      config.HttpCertFile = certs_->ServerCert;
      config.HttpPrivKey = certs_->ServerKey;
      config.HttpKeyPw = TTestCerts::kKeyPassword;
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
    const int fd = tls ? tls->Fd() : plain.Get();
    auto write = [&](const std::string& s) {
      if (tls) return tls->Write(s);
      return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    };
    std::string body(c.Length, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(write("POST /in HTTP/1.0\r\nContent-Length: " + std::to_string(c.Length) + "\r\n\r\n"));
    bool cut = false;
    SendPaced(tls ? -1 : fd, body.size(), c.Piece, 125, [&](size_t at, size_t n) { return write(body.substr(at, n)); }, &cut);
    if (c.Served) {
      EXPECT_FALSE(cut);
      bool ended = false;
      EXPECT_EQ(tls ? tls->ReadToEnd(&ended) : ReadToEnd(fd, 20000, &ended), "HTTP/1.0 200\r\n\r\n");
      const auto bodies = r.Bodies();
      EXPECT_TRUE(bodies == std::vector<std::string>{body}) << bodies.size() << " bodies";
    } else {
      EXPECT_TRUE(cut);
      EXPECT_TRUE(r.WaitLine("socket error: " + TBlockSocket::ErrorText(110)));
      EXPECT_TRUE(r.Bodies().empty());
    }
    StopHttpDaemon(d);
  }
}

}  // namespace
