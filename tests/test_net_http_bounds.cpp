// The HTTP server against clients that send nothing useful: TLS clients
// that never shake hands, and plain or TLS clients that stop half-way
// through the request line or trickle a byte now and then (over TLS also
// the bytes of one record). Each is cut off by the header bound, far below
// the wait for the next byte; meanwhile the server serves others. A body has a bound of its own,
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
  void UseTls(bool https) {
    config.Https = https;
    if (https) {
      config.HttpCertFile = certs_->ServerCert;
      config.HttpPrivKey = certs_->ServerKey;
      config.HttpKeyPw = TTestCerts::kKeyPassword;
    }
  }
  // A daemon with or without TLS whose events r records.
  std::shared_ptr<TTCPHttpDaemon> StartFor(bool https, THttpRecorder& r) {
    UseTls(https);
    return StartHttpDaemon(config, r, limits);
  }
  void Start(bool https) {
    UseTls(https);
    daemon = StartHttpDaemon(config, rec, limits);
    port = daemon->LocalPort();
    ASSERT_NE(port, 0);
  }

  // A connection to port, over TLS (handshake done) or plain.
  struct TClient {
    TClient(int port, const TTlsClientContext* tlsContext) {
      if (tlsContext)
        Tls = std::make_unique<TTlsConnection>(*tlsContext, port);
      else
        Plain = TcpConnect(port);
    }
    bool Ok() const { return Tls ? Tls->Ok() : Plain.Valid(); }
    int Fd() const { return Tls ? Tls->Fd() : Plain.Get(); }
    // The fd to watch for the server's end; none over TLS (SendPaced).
    int WatchFd() const { return Tls ? -1 : Plain.Get(); }
    bool Write(const std::string& s) {
      if (Tls) return Tls->Write(s);
      return send(Plain.Get(), s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    std::string ReadToEnd(bool* ended) { return Tls ? Tls->ReadToEnd(ended) : test::ReadToEnd(Fd(), 20000, ended); }

    TFd Plain;
    std::unique_ptr<TTlsConnection> Tls;
  };

  THttpServerConfig config;
  THttpLimits limits;
  const TTlsClientContext clientContext{certs_->CaCert};
  THttpRecorder rec;
  std::shared_ptr<TTCPHttpDaemon> daemon;
  int port = 0;
};

// They hold no handler meanwhile, and a time-out is no failure of the TLS
// layer: the daemon is not replaced for it.
TEST_F(HttpBoundsTest, TlsClientsThatNeverShakeHandsHoldNoHandlerAndAreCutOff) {
  Start(true);
  std::vector<TFd> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(TcpConnect(port));
  // Half of them stop within their first record.
  for (int i = 0; i < 3; ++i) SendAll(silent[i].Get(), std::string("\x16\x03\x01\x02\x00\x01", 6));
  ASSERT_TRUE(WaitUntil([&] { return daemon->WaitingConnections() == 6; }));
  EXPECT_EQ(daemon->ActiveThreads(), 0);
  const TTlsClientContext ctx(certs_->CaCert);
  EXPECT_EQ(TlsRequest(ctx, port, "GET /a.txt\r\n"), "HTTP/1.0 200\r\nserved");
  EXPECT_TRUE(WaitUntil([&] { return daemon->ActiveThreads() == 0; }));
  for (auto& fd : silent) {
    bool ended = false;
    EXPECT_EQ(ReadToEnd(fd.Get(), 20000, &ended), "");
    EXPECT_TRUE(ended);
  }
  EXPECT_TRUE(rec.WaitLine("Error while accepting SSL connection: " + TBlockSocket::ErrorText(110)));
  EXPECT_EQ(rec.SslErrors(), 0);
  // A client sees its end before the server has counted the connection out.
  EXPECT_TRUE(WaitUntil([&] { return daemon->WaitingConnections() == 0u; }));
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
    auto d = StartFor(c.Https, r);
    TClient client(d->LocalPort(), c.Https ? &clientContext : nullptr);
    ASSERT_TRUE(client.Ok());
    if (c.How == TSend::Stop) {
      ASSERT_TRUE(client.Write("GET /a.t"));
      bool ended = false;
      EXPECT_EQ(client.ReadToEnd(&ended), "");
      EXPECT_TRUE(ended);
    } else {
      // 400 pieces take 20 s; the server ends the connection long before.
      const std::string request = "GET /a.txt HTTP/1.0\r\nX-Pad: " + std::string(400, 'x') + "\r\n\r\n";
      const std::string bytes = c.How == TSend::RecordBytes ? client.Tls->Seal(request) : request;
      bool cut = false;
      const size_t sent = SendPaced(
          client.WatchFd(), std::min<size_t>(bytes.size(), 400), 1, 50,
          [&](size_t at, size_t n) {
            if (c.How == TSend::RecordBytes)
              return send(client.Fd(), bytes.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
            return client.Write(bytes.substr(at, n));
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
    auto d = StartFor(c.Https, r);
    TClient client(d->LocalPort(), c.Https ? &clientContext : nullptr);
    ASSERT_TRUE(client.Ok());
    std::string body(c.Length, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(client.Write("POST /in HTTP/1.0\r\nContent-Length: " + std::to_string(c.Length) + "\r\n\r\n"));
    bool cut = false;
    SendPaced(
        client.WatchFd(), body.size(), c.Piece, 125,
        [&](size_t at, size_t n) { return client.Write(body.substr(at, n)); }, &cut);
    if (c.Served) {
      EXPECT_FALSE(cut);
      bool ended = false;
      EXPECT_EQ(client.ReadToEnd(&ended), "HTTP/1.0 200\r\n\r\n");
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
