// Every example configuration under examples/ run by the real daemon, with
// its ports, devices, files and passwords rewritten to the test's own: it
// loads without a configuration note, opens every endpoint, and relays one
// block (and the answer, where the kind carries answers back).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/daemon_process.h"
#include "support/http_test_server.h"
#include "support/ipc_client.h"
#include "support/loopback.h"
#include "support/net_namespace.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/tls_client.h"
#include "support/wait.h"
#include "test_app_relay_config.h"

using namespace tarvex::test;

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The value of key in [section] of ini text set to value. The key must
// stand in the section already: what a test rewrites is what the example
// shows.
bool SetIniValue(std::string& ini, const std::string& section, const std::string& key, const std::string& value) {
  std::istringstream in(ini);
  std::string out, line, current;
  bool done = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') current = Lower(line.substr(1, line.find(']') - 1));
    const size_t eq = line.find('=');
    if (!done && line[0] != ';' && current == Lower(section) && eq != std::string::npos &&
        Lower(line.substr(0, eq)) == Lower(key)) {
      line = line.substr(0, eq + 1) + value;
      done = true;
    }
    out += line + "\n";
  }
  ini = out;
  return done;
}

std::string UniqueIpcId() {
  static int n = 0;
  return "examples-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// One example on its way: the rewritten copy and the daemon running it.
class TExample {
 public:
  explicit TExample(const std::string& name)
      : name_(name), ini_(ReadText(std::string(TARVEX_SOURCE_DIR) + "/examples/" + name + ".ini")) {}

  const TTempDir& Dir() const { return dir_; }
  void Set(const std::string& section, const std::string& key, const std::string& value) {
    EXPECT_TRUE(SetIniValue(ini_, section, key, value)) << name_ << ".ini has no " << key << " in [" << section << "]";
  }
  void Set(const std::string& section, const std::string& key, int value) { Set(section, key, std::to_string(value)); }

  // Starts the daemon on the rewritten copy and waits until every line
  // that shows an endpoint open has come.
  TDaemonProcess& Start(const std::vector<std::string>& opened) {
    path_ = dir_.WriteFile(name_ + ".ini", ini_);
    daemon_ = std::make_unique<TDaemonProcess>(std::vector<std::string>{"-f", path_});
    EXPECT_TRUE(daemon_->WaitForLine(kStarted, 20000)) << daemon_->Output();
    for (const std::string& line : opened) EXPECT_TRUE(daemon_->WaitForLine(line, 20000)) << line << "\n" << daemon_->Output();
    return *daemon_;
  }

  // Nothing the file says was taken other than as written, nothing stayed
  // closed, and no sanitizer spoke.
  void CheckClean() {
    if (!daemon_) return;
    for (const std::string& line : daemon_->Lines()) {
      EXPECT_NE(line.rfind(path_ + " [", 0), 0u) << "configuration note: " << line;
      EXPECT_NE(line.rfind(path_ + ": ", 0), 0u) << "configuration note: " << line;
      EXPECT_EQ(line.find("stays closed"), std::string::npos) << line;
    }
    EXPECT_TRUE(NoSanitizerReport(*daemon_)) << daemon_->Output();
  }

 private:
  const std::string name_;
  std::string ini_;
  TTempDir dir_;
  std::string path_;
  std::unique_ptr<TDaemonProcess> daemon_;
};

// A UDP socket on 127.0.0.1 and its port.
struct TUdpPeer {
  TFd Fd = UdpSocket();
  int Port() const { return LocalPort(Fd.Get()); }
};

// A block sent to the UDP server on port `in` reaches `out`; the answer
// from `out` reaches the sender when answers=true.
void UdpRoundTrip(int in, TUdpPeer& out, bool answers) {
  TUdpPeer client;
  ASSERT_TRUE(SendTo(client.Fd.Get(), in, "hello"));
  int relayPort = 0;
  ASSERT_EQ(Receive(out.Fd.Get(), 10000, &relayPort), "hello");
  if (!answers) return;
  SendTo(out.Fd.Get(), relayPort, "world");
  EXPECT_EQ(Receive(client.Fd.Get()), "world");
}

void UdpServer(TExample& ex) {
  const int in = FreePort();
  TUdpPeer out;
  ex.Set("Receiver_1", "IpPort", in);
  ex.Set("Sender_1", "IpPort", out.Port());
  ex.Start({"RECEIVER_0: Listening", "SENDER_0: Connected"});
  UdpRoundTrip(in, out, true);
}

void UdpClient(TExample& ex) {
  TUdpPeer peer, out;
  ex.Set("Receiver_1", "IpPort", peer.Port());
  ex.Set("Sender_1", "IpPort", out.Port());
  ex.Start({"RECEIVER_0: Connected", "SENDER_0: Connected"});
  int relayPort = 0;
  ASSERT_EQ(Receive(peer.Fd.Get(), 10000, &relayPort), "a");  // the receiver makes itself known
  SendTo(peer.Fd.Get(), relayPort, "hello");
  EXPECT_EQ(Receive(out.Fd.Get()), "hello");
}

void UdpMulticast(TExample& ex) {
  // Groups reach the receiver only through a multicast route: made in a
  // namespace of the test's own, so nothing reaches a real network.
  const TNetNamespace ns(true);
  if (!ns.Ok()) GTEST_SKIP() << "no network namespace with a multicast route can be made here (" << ns.Error() << ")";
  const int in = FreePort();
  TUdpPeer out;
  ex.Set("Receiver_1", "IpPort", in);
  ex.Set("Sender_1", "IpPort", out.Port());
  ex.Start({"RECEIVER_0: Listening", "SENDER_0: Connected"});
  ASSERT_TRUE(SendToGroup("239.1.2.3", in, "hello"));
  EXPECT_EQ(Receive(out.Fd.Get()), "hello");
}

void TcpServer(TExample& ex) {
  const int in = FreePort(SOCK_STREAM);
  TUdpPeer out;
  ex.Set("Receiver_1", "IpPort", in);
  ex.Set("Sender_1", "IpPort", out.Port());
  TDaemonProcess& d = ex.Start({"RECEIVER_0: Listening", "SENDER_0: Connected"});
  TFd client = TcpConnect(in);
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(d.WaitForLine("RECEIVER_0: Client joined")) << d.Output();
  SendAll(client.Get(), "hello");
  int relayPort = 0;
  ASSERT_EQ(Receive(out.Fd.Get(), 10000, &relayPort), "hello");
  SendTo(out.Fd.Get(), relayPort, "world");
  EXPECT_EQ(ReceiveStream(client.Get(), 5), "world");
}

void TcpClient(TExample& ex) {
  const int in = FreePort();
  TFd listener = TcpListener();
  ex.Set("Receiver_1", "IpPort", in);
  ex.Set("Sender_1", "IpPort", LocalPort(listener.Get()));
  ex.Start({"RECEIVER_0: Listening", "SENDER_0: Connected"});
  TFd upstream = Accept(listener.Get());
  ASSERT_TRUE(upstream.Valid());
  TUdpPeer client;
  SendTo(client.Fd.Get(), in, "hello");
  ASSERT_EQ(ReceiveStream(upstream.Get(), 5), "hello");
  SendAll(upstream.Get(), "world");
  EXPECT_EQ(Receive(client.Fd.Get()), "world");
}

void Serial(TExample& ex) {
  TPtyPair in, out;
  ASSERT_FALSE(in.Path().empty() || out.Path().empty()) << "no pseudo-terminal";
  ex.Set("Serial_R_1", "Device", in.Path());
  ex.Set("Serial_S_1", "Device", out.Path());
  ex.Start({"Receiver: " + in.Path() + " connected", "SERIAL-IF: " + out.Path() + " connected"});
  ASSERT_TRUE(in.Write("hello"));
  ASSERT_EQ(out.Read(5), "hello");
  ASSERT_TRUE(out.Write("world"));
  EXPECT_EQ(in.Read(5), "world");
}

void IpcServer(TExample& ex) {
  const std::string id = UniqueIpcId();
  TUdpPeer out;
  ex.Set("Receiver_1", "IpcId", id);
  ex.Set("Sender_1", "IpPort", out.Port());
  ex.Start({"IPC-Receiver_0: connected", "SENDER_0: Connected"});
  TIpcClient client(id);
  ASSERT_TRUE(client.Started());
  ASSERT_TRUE(client.Send("hello"));
  EXPECT_EQ(Receive(out.Fd.Get()), "hello");
}

// The client half relays to a second daemon that runs the server half, as
// the two files are meant to be used.
void IpcClient(TExample& ex) {
  const std::string id = UniqueIpcId();
  TExample server("ipc_server");
  TUdpPeer out;
  server.Set("Receiver_1", "IpcId", id);
  server.Set("Sender_1", "IpPort", out.Port());
  server.Start({"IPC-Receiver_0: connected", "SENDER_0: Connected"});
  const int in = FreePort();
  ex.Set("Receiver_1", "IpPort", in);
  ex.Set("Sender_1", "IpcId", id);
  ex.Start({"RECEIVER_0: Listening", "IPC-Sender_0: connected"});
  UdpRoundTrip(in, out, false);
  server.CheckClean();
}

// The status code of an HTTP answer ("HTTP/1.0 200 ..." gives "200").
std::string StatusOf(const std::string& answer) { return answer.size() >= 12 ? answer.substr(9, 3) : ""; }

void HttpServer(TExample& ex) {
  const TTestCerts certs(ex.Dir().Path());
  const std::string password = "pw of the test";
  std::filesystem::create_directory(ex.Dir().Path() + "/www");
  ex.Dir().WriteFile("www/index.html", "<p>relay</p>");
  const int in = FreePort(SOCK_STREAM);
  TUdpPeer out;
  ex.Set("Receiver_1", "IpPort", in);
  ex.Set("Receiver_Http_1", "HttpCertFile", certs.ServerCert);
  ex.Set("Receiver_Http_1", "HttpPrivKey", certs.ServerKey);
  ex.Set("Receiver_Http_1", "HttpKeyPw", TTestCerts::kKeyPassword);
  ex.Set("Receiver_Http_1", "HttpPw", password);
  ex.Set("Receiver_Http_1", "HttpRoot", ex.Dir().Path() + "/www");
  ex.Set("Sender_1", "IpPort", out.Port());
  ex.Start({"SENDER_0: Connected"});

  const TTlsClientContext tls(certs.CaCert);
  const std::string auth = "Authorization: Basic cmVsYXk6cHcgb2YgdGhlIHRlc3Q=\r\n";  // relay:pw of the test
  std::string answer;
  ASSERT_TRUE(WaitUntil([&] {
    answer = TlsRequest(tls, in, "POST / HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 5\r\n\r\nhello");
    return !answer.empty();
  }, 20000));
  EXPECT_EQ(StatusOf(answer), "200") << answer;
  EXPECT_EQ(Receive(out.Fd.Get()), "hello");
  answer = TlsRequest(tls, in, "GET / HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
  EXPECT_EQ(StatusOf(answer), "200") << answer;
  EXPECT_NE(answer.find("<p>relay</p>"), std::string::npos) << answer;
  answer = TlsRequest(tls, in, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(answer), "401") << answer;
}

void HttpGetPoller(TExample& ex) {
  THttpTestServer server([](const THttpRequest&, size_t) { return THttpAnswer{200, "status ok"}; });
  TUdpPeer out;
  ex.Set("Receiver_Http_1", "HttpClientUrl", server.Url("/status"));
  ex.Set("Sender_1", "IpPort", out.Port());
  ex.Start({"SENDER_0: Connected"});
  EXPECT_EQ(Receive(out.Fd.Get(), 20000), "status ok");
  ASSERT_GE(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].Method, "GET");
  EXPECT_EQ(server.Requests()[0].Target, "/status");
}

void HttpPostSender(TExample& ex) {
  THttpTestServer server;
  const int in = FreePort();
  ex.Set("Receiver_1", "IpPort", in);
  ex.Set("Sender_HTTP_1", "HttpClientUrl", server.Url("/ingest"));
  ex.Start({"RECEIVER_0: Listening"});
  TUdpPeer client;
  ASSERT_TRUE(WaitUntilSent([&] { SendTo(client.Fd.Get(), in, "hello"); }, [&] { return server.RequestCount() > 0; }));
  const THttpRequest r = server.Requests()[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Target, "/ingest");
  EXPECT_EQ(r.Body, "hello");
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.Header("User-Agent"), "tarvex");
  EXPECT_EQ(r.Header("X-Source"), "tarvex");
}

struct TExampleCase {
  const char* Name;  // examples/<Name>.ini
  void (*Run)(TExample&);
};

const TExampleCase kExamples[] = {
    {"udp_server", UdpServer},       {"udp_client", UdpClient},         {"udp_multicast", UdpMulticast},
    {"tcp_server", TcpServer},       {"tcp_client", TcpClient},         {"serial", Serial},
    {"ipc_server", IpcServer},       {"ipc_client", IpcClient},         {"http_server", HttpServer},
    {"http_get_poller", HttpGetPoller}, {"http_post_sender", HttpPostSender},
};

void PrintTo(const TExampleCase& c, std::ostream* os) { *os << c.Name; }

class Example : public ::testing::TestWithParam<TExampleCase> {};

TEST_P(Example, LoadsWithoutNotesOpensEveryEndpointAndRelaysABlock) {
  TExample ex(GetParam().Name);
  GetParam().Run(ex);
  ex.CheckClean();
}

INSTANTIATE_TEST_SUITE_P(Examples, Example, ::testing::ValuesIn(kExamples),
                         [](const auto& info) { return std::string(info.param.Name); });

// Every configuration under examples/ has its row above.
TEST(Examples, EveryFileIsRun) {
  std::set<std::string> files, rows;
  for (const auto& e : std::filesystem::directory_iterator(std::string(TARVEX_SOURCE_DIR) + "/examples"))
    if (e.path().extension() == ".ini") files.insert(e.path().stem().string());
  for (const auto& c : kExamples) rows.insert(c.Name);
  EXPECT_EQ(files, rows);
}

// examples/http_peer.py is the peer that the HTTP client examples name:
// the poller relays its GET answer, the POST sender's body reaches it.
TEST(Examples, ThePythonPeerServesBothHttpClientExamples) {
  const int port = FreePort(SOCK_STREAM);
  TDaemonProcess peer({std::string(TARVEX_SOURCE_DIR) + "/examples/http_peer.py", std::to_string(port)}, "",
                      "/usr/bin/python3");
  ASSERT_TRUE(WaitUntil([&] { return TcpConnect(port).Valid(); }, 30000)) << peer.Output();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  TExample poller("http_get_poller");
  TUdpPeer out;
  poller.Set("Receiver_Http_1", "HttpClientUrl", url + "/status");
  poller.Set("Sender_1", "IpPort", out.Port());
  poller.Start({"SENDER_0: Connected"});
  EXPECT_EQ(Receive(out.Fd.Get(), 20000), "status ok");
  poller.CheckClean();

  TExample sender("http_post_sender");
  const int in = FreePort();
  sender.Set("Receiver_1", "IpPort", in);
  sender.Set("Sender_HTTP_1", "HttpClientUrl", url + "/ingest");
  sender.Start({"RECEIVER_0: Listening"});
  TUdpPeer client;
  ASSERT_TRUE(WaitUntilSent([&] { SendTo(client.Fd.Get(), in, "hello"); },
                            [&] { return peer.CountLines("POST /ingest [5] : b'hello'") > 0; }))
      << peer.Output();
  sender.CheckClean();
}

}  // namespace
