// The HTTP server over TLS with certificates made at run time, driven by
// curl and openssl s_client: PEM and DER certificates with password-protected
// keys, client certificates (verified, absent, or of another CA), the
// peer's name on the information page, old protocol versions and plain
// HTTP refused.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "common/worker_thread.h"
#include "net/socket.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/tls_suite.h"
#include "test_net_http_peers.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

const char kCurl[] = "/usr/bin/curl";
const char kOpenssl[] = "/usr/bin/openssl";

class HttpTlsTest : public TTlsSuite {
 protected:
  static void SetUpTestSuite() { MakeFiles("over tls"); }
  void SetUp() override {
    config = LoopbackHttpConfig();
    config.Https = true;
    config.HttpRoot = dir_->Path() + "/www";
    config.HttpUploadAct = true;
    config.HttpCertFile = certs_->ServerCert;
    config.HttpPrivKey = certs_->ServerKey;
    config.HttpKeyPw = TTestCerts::kKeyPassword;
    config.HttpCAFile = certs_->CaCert;
  }
  void TearDown() override {
    StopHttpDaemon(daemon);
    daemon.reset();
    // As main() does before the process ends: every thread body is over,
    // and so is its use of the library that the process end cleans up.
    EXPECT_TRUE(TWorkerThread::WaitForAll(30000));
  }

  void Start() {
    daemon = StartHttpDaemon(config, rec);
    port = daemon->LocalPort();
    ASSERT_NE(port, 0);
  }
  std::string Url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port) + path; }
  // curl's status code ("000" when no answer came) and the body.
  std::string Curl(std::vector<std::string> args, std::string* body = nullptr) {
    const std::string file = dir_->Path() + "/curl.out";
    std::remove(file.c_str());
    args.insert(args.begin(), {"-s", "-o", file, "-w", "%{http_code}", "--cacert", certs_->CaCert});
    const TToolResult r = RunTool(kCurl, args);
    if (body) {
      std::ifstream f(file, std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      *body = s.str();
    }
    return r.Output;
  }
  TToolResult SClient(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                               certs_->CaCert, "-ign_eof", "-quiet"});
    return RunTool(kOpenssl, args, input);
  }

  THttpServerConfig config;
  THttpRecorder rec;
  std::shared_ptr<TTCPHttpDaemon> daemon;
  int port = 0;
};

TEST_F(HttpTlsTest, CurlWithAndWithoutClientCertificate) {
  Start();
  std::string body;
  EXPECT_EQ(Curl({Url("/a.txt")}, &body), "200");
  EXPECT_EQ(body, "over tls");
  EXPECT_EQ(Curl({"--cert", certs_->ClientCert, "--key", certs_->ClientKey, Url("/a.txt")}, &body), "200");
  EXPECT_EQ(body, "over tls");
  EXPECT_EQ(Curl({"--data-binary", "secure block", Url("/in")}), "200");
  EXPECT_EQ(rec.Bodies(), std::vector<std::string>{"secure block"});
  EXPECT_TRUE(rec.Lines().empty());
  EXPECT_EQ(rec.SslErrors(), 0);
}

TEST_F(HttpTlsTest, InformationPageNamesTheClientCertificate) {
  config.HttpRoot.clear();
  config.HttpDefUri.clear();
  Start();
  std::string body;
  EXPECT_EQ(Curl({"--cert", certs_->ClientCert, "--key", certs_->ClientKey, Url("/")}, &body), "200");
  EXPECT_NE(body.find("Client certificate received from relay-client\n"), std::string::npos) << body;
  EXPECT_EQ(Curl({Url("/")}, &body), "200");
  EXPECT_NE(body.find("No client certificate received\n"), std::string::npos) << body;
}

TEST_F(HttpTlsTest, OpensslClientPostsAndReadsTheAnswer) {
  Start();
  const TToolResult r = SClient({"-cert", certs_->ClientCert, "-key", certs_->ClientKey},
                                "POST /in HTTP/1.0\r\nContent-Length: 4\r\n\r\ndata");
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("HTTP/1.0 200\r\n\r\n"), std::string::npos) << r.Output;
  EXPECT_EQ(rec.Bodies(), std::vector<std::string>{"data"});
  const TToolResult tls12 = SClient({"-tls1_2"}, "GET /a.txt\r\n");
  EXPECT_NE(tls12.Output.find("HTTP/1.0 200\r\nover tls"), std::string::npos) << tls12.Output;
}

TEST_F(HttpTlsTest, RefusedHandshakesRaiseTheSslErrorEvent) {
  Start();
  // A certificate of another CA.
  EXPECT_EQ(Curl({"--cert", certs_->RogueCert, "--key", certs_->RogueKey, Url("/a.txt")}), "000");
  ASSERT_TRUE(rec.WaitLine("Error while accepting SSL connection: "));
  EXPECT_TRUE(WaitUntil([&] { return rec.SslErrors() == 1; }));
  // A protocol version below TLS 1.2.
  const TToolResult old = SClient({"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "GET /a.txt\r\n");
  EXPECT_EQ(old.Output.find("HTTP/1.0"), std::string::npos) << old.Output;
  EXPECT_TRUE(WaitUntil([&] { return rec.SslErrors() == 2; }));
  // Plain HTTP to the TLS port.
  const std::string plain = RawHttp(port, "GET /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(plain.find("HTTP/1.0"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return rec.SslErrors() == 3; }));
  EXPECT_TRUE(rec.HasLine("Error while accepting SSL connection: error:0A00009C:SSL routines::http request"));
  EXPECT_TRUE(rec.Bodies().empty());
  EXPECT_TRUE(rec.AllErrorsFrom(daemon.get()));
}

// A client's own failure is told and replaces nothing: it closes after
// four bytes of its handshake, or rejects our certificate (curl without
// our CA sends an alert).
TEST_F(HttpTlsTest, AClientsOwnHandshakeFailureRaisesNoSslError) {
  Start();
  {
    TFd fd = TcpConnect(port);
    SendAll(fd.Get(), std::string("\x16\x03\x01\x02", 4));
  }
  ASSERT_TRUE(rec.WaitLine("Error while accepting SSL connection: "));
  const TToolResult r = RunTool(kCurl, {"-s", "-o", "/dev/null", "-w", "%{http_code}", Url("/a.txt")});
  EXPECT_EQ(r.Output, "000");
  EXPECT_TRUE(WaitUntil([&] { return rec.Lines().size() == 2; }));
  EXPECT_EQ(rec.SslErrors(), 0);
  EXPECT_EQ(Curl({Url("/a.txt")}), "200");
  const std::string plain = RawHttp(port, "GET /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(WaitUntil([&] { return rec.SslErrors() == 1; }));
}

TEST_F(HttpTlsTest, DerCertificateAndEncryptedDerKey) {
  config.HttpCertFile = certs_->ServerCertDer;
  config.HttpPrivKey = certs_->ServerKeyDer;
  Start();
  std::string body;
  EXPECT_EQ(Curl({Url("/a.txt")}, &body), "200");
  EXPECT_EQ(body, "over tls");
}

// A key or certificate that does not load gives no context: the reason
// names the file but never its secrets, and a daemon handed no context
// serves nothing at all rather than failing every handshake.
TEST_F(HttpTlsTest, BadKeyOrCertificateGiveNoContextAndNoServer) {
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"wrong password", certs_->ServerCert, certs_->ServerKey, "private key file " + certs_->ServerKey},
      {"key of another certificate", certs_->ServerCert, certs_->ClientKey, "does not match certificate file"},
      {"no certificate", "", certs_->ServerKey, "no certificate file configured"},
      {"missing certificate", dir_->Path() + "/none.pem", certs_->ServerKey, "certificate file"},
  };
  for (const auto& [name, cert, key, text] : cases) {
    SCOPED_TRACE(name);
    config.HttpCertFile = cert;
    config.HttpPrivKey = key;
    config.HttpKeyPw = name == "wrong password" ? "not the password" : TTestCerts::kKeyPassword;
    const TTlsServerContext tls(config);
    EXPECT_EQ(tls.Get(), nullptr);
    EXPECT_NE(tls.Error().find(text), std::string::npos) << tls.Error();
    EXPECT_EQ(tls.Error().find(TTestCerts::kKeyPassword), std::string::npos) << tls.Error();
    EXPECT_EQ(tls.Error().find("not the password"), std::string::npos) << tls.Error();
  }
  THttpRecorder r;
  auto d = StartHttpDaemon(config, r);
  EXPECT_TRUE(d->WaitFor(20000));
  EXPECT_TRUE(d->ThreadError());
  EXPECT_TRUE(r.HasLine("HTTP-Thread has no TLS context"));
}

}  // namespace
