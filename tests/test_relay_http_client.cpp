// The HTTP client, the HTTP GET thread and the polling endpoint against a
// real HTTP(S) server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/endpoint_factory.h"
#include "relay/http_get_thread.h"
#include "relay/http_send.h"
#include "support/http_test_server.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/wait.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

// Every request gets the same status, body and third THttpAnswer field, whatever the request or
// its index. The tests below pass that field in milliseconds, as 20000, 60000 or 300.
THttpScript Answer(int status, const std::string& body, int delayMs = 0) {
  return [=](const THttpRequest&, size_t) { return THttpAnswer{status, body, delayMs}; };
}

// Asks FreePort for a stream port and starts no server on it, so a request to this URL finds no
// listener.
std::string ClosedPortUrl() { return "http://127.0.0.1:" + std::to_string(FreePort(SOCK_STREAM)) + "/"; }

// Each case gets its own server, so a RequestCount of 1 shows exactly one request per exchange.
// HttpMethod must return true for 404, 500 and 302 as well, so true means the exchange completed,
// not that the status was 2xx.
TEST(HttpSend, AnyStatusCompletesTheExchangeWithItsBody) {
  const struct {
    int status;
    std::string body;
  } cases[] = {{200, "ok body"}, {404, "<h1>not found</h1>"}, {500, "oops"}, {204, ""}, {302, "moved"}};
  for (const auto& c : cases) {
    THttpTestServer server(Answer(c.status, c.body));
    THttpSend http;
    // The status and ErrorText are printed only when the check fails, to name the failing case.
    EXPECT_TRUE(http.HttpMethod("GET", server.Url("/x?y=1"))) << c.status << " " << http.ErrorText();
    EXPECT_EQ(http.ResultCode(), c.status);
    EXPECT_EQ(http.Response(), c.body) << c.status;
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].Method, "GET");
    EXPECT_EQ(server.Requests()[0].Target, "/x?y=1");
  }
}

TEST(HttpSend, PostCarriesBodyAgentTypeAndHeaderLinesInOrder) {
  THttpTestServer server;
  THttpSend http;
  // The explicit length of 4 keeps the zero byte and 0xFF in the string. The server must receive
  // all four bytes.
  http.Document = std::string("a\0b\xff", 4);
  http.UserAgent = "tarvex-test/1";
  http.MimeType = "application/octet-stream";
  // Duplicate names in an unsorted order: the comparison below expects them verbatim, in this
  // order, with the duplicate kept.
  http.Headers = {"X-Second: 2", "X-First: 1", "X-Second: again"};
  ASSERT_TRUE(http.HttpMethod("POST", server.Url("/in"))) << http.ErrorText();
  ASSERT_EQ(server.RequestCount(), 1u);
  const THttpRequest r = server.Requests()[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Target, "/in");
  EXPECT_EQ(r.Body, std::string("a\0b\xff", 4));
  EXPECT_EQ(r.Header("User-Agent"), "tarvex-test/1");
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(r.HasHeader("Expect"));
  std::vector<std::string> extra;
  for (const auto& l : r.HeaderLines)
    if (l.rfind("X-", 0) == 0) extra.push_back(l);
  EXPECT_EQ(extra, (std::vector<std::string>{"X-Second: 2", "X-First: 1", "X-Second: again"}));
}

TEST(HttpSend, EmptySettingsLeaveTheLibraryDefaults) {
  THttpTestServer server;
  THttpSend http;
  http.Document = std::string(5000, 'z');  // large enough for libcurl to want "Expect: 100-continue"
  ASSERT_TRUE(http.HttpMethod("POST", server.Url())) << http.ErrorText();
  const THttpRequest r = server.Requests().at(0);
  EXPECT_EQ(r.Body.size(), 5000u);
  EXPECT_FALSE(r.HasHeader("User-Agent"));
  // With MimeType left empty, libcurl's default form type is sent.
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  // The 5000-byte body would make libcurl add the Expect header, yet none arrives even though no
  // Headers were set.
  EXPECT_FALSE(r.HasHeader("Expect"));
}

TEST(HttpSend, FailuresReportFalseWithoutABody) {
  // Nobody listens.
  {
    THttpSend http;
    EXPECT_FALSE(http.HttpMethod("GET", ClosedPortUrl()));
    // A refused connection must leave a non-empty ErrorText and no Response.
    EXPECT_FALSE(http.ErrorText().empty());
    EXPECT_TRUE(http.Response().empty());
  }
  // Only http and https are fetched.
  {
    THttpSend http;
    EXPECT_FALSE(http.HttpMethod("GET", "file:///etc/hostname"));
    EXPECT_TRUE(http.Response().empty());
  }
  // A body beyond the bound fails the request instead of filling memory.
  {
    // One byte over kMaxResponseBytes is the smallest body that must fail. None of it may be kept
    // in Response.
    THttpTestServer server(Answer(200, std::string(THttpSend::kMaxResponseBytes + 1, 'b')));
    THttpSend http;
    EXPECT_FALSE(http.HttpMethod("GET", server.Url()));
    EXPECT_TRUE(http.Response().empty());
  }
}

TEST(HttpSend, ASilentServerIsGivenUpAfterTheTimeLimit) {
  THttpTestServer server(Answer(200, "late", 20000));
  THttpSend http;
  // Both limits are far below the server's 20000 ms delay. The 15 s bound gives slack over them,
  // so a pass shows the client gave up, not that the server answered.
  http.SetTimeouts(1000, 1500);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(http.HttpMethod("POST", server.Url()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(15));
  // The request reached the server, so the limit ended a waiting exchange, not the connect.
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(HttpSend, HttpsVerifiesTheServerAgainstTheTrustedCas) {
  TTempDir certDir;
  TTestCerts ca(certDir.Path());
  THttpTestServer server(Answer(200, "secret"), ca.ServerCert, ca.ServerKey, TTestCerts::kKeyPassword);
  {
    // The test CA is not in the system's store: refused, nothing sent.
    THttpSend http;
    http.CaFile.clear();
    EXPECT_FALSE(http.HttpMethod("GET", server.Url()));
    // Asking for "certificate" in ErrorText tells a verification failure apart from other
    // connection errors.
    EXPECT_NE(http.ErrorText().find("certificate"), std::string::npos) << http.ErrorText();
    EXPECT_TRUE(http.Response().empty());
    // The failed handshake is counted on the server's side and may be noted after the client has
    // returned, so it is polled. A RequestCount of 0 shows no request was read.
    EXPECT_TRUE(WaitUntil([&] { return server.TlsFailures() >= 1; }));
    EXPECT_EQ(server.RequestCount(), 0u);
  }
  {
    THttpSend http;
    // Trusting the test CA lets the same server succeed, with the POST body intact.
    http.CaFile = ca.CaCert;
    http.Document = "payload";
    ASSERT_TRUE(http.HttpMethod("POST", server.Url("/tls"))) << http.ErrorText();
    EXPECT_EQ(http.Response(), "secret");
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].Body, "payload");
  }
}

TEST(HttpSend, HeaderTextSplitsIntoItsNonEmptyLines) {
  // Covers LF endings, a CRLF ending, a blank line that is dropped and a last line with no
  // terminator. Empty text gives no lines.
  EXPECT_EQ(SplitHeaderLines("X-B: 2\nX-A: 1\n"), (std::vector<std::string>{"X-B: 2", "X-A: 1"}));
  EXPECT_EQ(SplitHeaderLines("A: 1\r\n\nB: 2"), (std::vector<std::string>{"A: 1", "B: 2"}));
  EXPECT_TRUE(SplitHeaderLines("").empty());
}

// What a GET thread handed on.
struct TDelivered {
  // Guards bodies, because the worker thread adds while the test reads.
  std::mutex m;
  std::vector<std::string> bodies;
  // Starts true and is cleared when a delivery runs on the thread that called StartGet.
  bool onOwnThread = true;
  void Add(const std::string& b) {
    std::lock_guard<std::mutex> g(m);
    bodies.push_back(b);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(m);
    return bodies;
  }
};

// Default config with only the URL set; out is captured by shared_ptr, so the callback can outlive
// the caller's copy.
std::shared_ptr<THttpGetListenerThread> StartGet(const std::string& url, const std::shared_ptr<TDelivered>& out) {
  TConfigData config;
  InitConfigData(config);
  config.HttpClient.HttpClientUrl = url;
  auto t = TWorkerThread::Make<THttpGetListenerThread>(3, config);
  const auto starter = std::this_thread::get_id();
  t->OnDataReceived = [out, starter](const TIpData* data) {
    if (std::this_thread::get_id() == starter) out->onOwnThread = false;
    // ASSERT_NE in a lambda only returns from the lambda. A null block skips Add but the failure
    // is still recorded.
    ASSERT_NE(data, nullptr);
    EXPECT_GT(data->Time, 0);
    out->Add(data->Data);
  };
  t->Start();
  return t;
}

// A non-empty body is handed on whatever the status; an empty one, even with 200, is not.
TEST(HttpGetListenerThread, HandsOnANonEmptyBodyOfAnyStatusAsOneBlock) {
  const struct {
    int status;
    std::string body;
    bool delivered;
  } cases[] = {{200, "reading 42", true}, {404, "<html>gone</html>", true}, {200, "", false}, {500, "", false}};
  for (const auto& c : cases) {
    THttpTestServer server(Answer(c.status, c.body));
    auto out = std::make_shared<TDelivered>();
    auto t = StartGet(server.Url("/poll"), out);
    // The thread must end within 15 s after its one GET; the check then shows exactly one request
    // was made.
    ASSERT_TRUE(t->WaitFor(15000));
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(out->Get(), c.delivered ? std::vector<std::string>{c.body} : std::vector<std::string>{})
        << c.status;
    EXPECT_TRUE(out->onOwnThread);
  }
}

TEST(HttpGetListenerThread, AFailedRequestHandsOnNothing) {
  auto out = std::make_shared<TDelivered>();
  auto t = StartGet(ClosedPortUrl(), out);
  ASSERT_TRUE(t->WaitFor(15000));
  EXPECT_TRUE(out->Get().empty());
}

// Far below the answer's delay: only the abort can end the thread that soon.
constexpr int kPromptMs = 5000;

TEST(HttpGetListenerThread, TerminateEndsARunningRequestAtOnceAndHandsOnNothing) {
  THttpTestServer server(Answer(200, "stale", 60000));
  auto out = std::make_shared<TDelivered>();
  auto t = StartGet(server.Url(), out);
  // Terminating only once the server holds the request makes the abort hit an exchange in
  // progress.
  ASSERT_TRUE(server.WaitForRequests(1));
  t->Terminate();
  ASSERT_TRUE(t->WaitFor(kPromptMs));
  EXPECT_TRUE(out->Get().empty());
}

TEST(HttpGetListenerThread, AThreadToldToTerminateBeforeItRunsSendsNoRequest) {
  THttpTestServer server(Answer(200, "never"));
  TConfigData config;
  InitConfigData(config);
  config.HttpClient.HttpClientUrl = server.Url();
  auto t = TWorkerThread::Make<THttpGetListenerThread>(3, config);
  bool delivered = false;
  t->OnDataReceived = [&delivered](const TIpData*) { delivered = true; };
  // Terminate before Start: Start still succeeds, the thread ends within kPromptMs, and the server
  // sees no request.
  t->Terminate();
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(t->WaitFor(kPromptMs));
  EXPECT_FALSE(delivered);
  EXPECT_EQ(server.RequestCount(), 0u);
}

// The endpoint keeps its GET worker: Close ends the request under way at
// once, and the worker ends with it.
TEST(HttpPollEndpoint, CloseEndsTheRunningGetAtOnce) {
  THttpTestServer server(Answer(200, "late", 60000));
  TEndpointContext context;
  context.Index = 2;
  InitConfigData(context.Config);
  context.Config.Protocol = protHttp;
  context.Config.HttpClient.HttpClientUrl = server.Url();
  // A period of 1, in seconds judging by PollEndpoint's periodS.
  context.Config.HttpClient.HttpClientGetFreq = 1;
  std::atomic<int> blocks{0};
  context.OnBlock = [&blocks](const void*, int32_t) { ++blocks; };
  auto endpoint = MakeEndpoint(TEndpointRole::Receiver, context);
  // Read just before Open, so the +1 below is the endpoint's own GET worker.
  const int before = TWorkerThread::RunningCount();
  ASSERT_TRUE(endpoint->Open());
  ASSERT_TRUE(WaitUntil([&] {
    // The main queue is served between checks while the endpoint is open.
    MainQueue().CheckSynchronize(10);
    return server.RequestCount() == 1;
  }));
  EXPECT_EQ(TWorkerThread::RunningCount(), before + 1);
  endpoint->Close();
  EXPECT_FALSE(endpoint->IsOpen());
  // The worker must be gone within kPromptMs, far below the 60000 ms answer delay, and no block is
  // delivered.
  EXPECT_TRUE(WaitUntil([&] { return TWorkerThread::RunningCount() == before; }, kPromptMs));
  EXPECT_EQ(blocks.load(), 0);
}

// A polling endpoint on url with the given period whose blocks go to onBlock.
std::shared_ptr<TEndpoint> PollEndpoint(const std::string& url, int periodS,
                                        std::function<void(const void*, int32_t)> onBlock) {
  TEndpointContext context;
  InitConfigData(context.Config);
  context.Config.Protocol = protHttp;
  context.Config.HttpClient.HttpClientUrl = url;
  context.Config.HttpClient.HttpClientGetFreq = periodS;
  context.OnBlock = std::move(onBlock);
  return MakeEndpoint(TEndpointRole::Receiver, context);
}

// A block that takes long on the receive path (a slow input plug-in): until
// it is done, no tick starts a GET, and each such tick is counted; then the
// next tick fetches again and its answer is delivered.
TEST(HttpPollEndpoint, WhileAnAnswerIsOnTheReceivePathTicksStartNoGetAndAreCounted) {
  // The answer depends on the request index: request 0 gets "first", every later one gets "later".
  THttpTestServer server([](const THttpRequest&, size_t i) { return THttpAnswer{200, i == 0 ? "first" : "later"}; });
  std::atomic<bool> release{false};
  auto out = std::make_shared<TDelivered>();
  auto endpoint = PollEndpoint(server.Url(), 1, [&release, out](const void* data, int32_t len) {
    const std::string block(static_cast<const char*>(data), static_cast<size_t>(len));
    // The receive callback holds "first" for up to 30 s until release is set, keeping the receive
    // path busy.
    if (block == "first") WaitUntil([&] { return release.load(); }, 30000);
    out->Add(block);
  });
  // Taken before Open. Each Take adds the ticks counted since the last one, so counted
  // accumulates.
  const auto unrelayed = endpoint->Unrelayed();
  ASSERT_TRUE(unrelayed);
  ASSERT_TRUE(endpoint->Open());
  uint64_t counted = 0;
  ASSERT_TRUE(WaitUntil([&] {
    MainQueue().CheckSynchronize(10);
    counted += unrelayed->Take();
    return counted >= 2;
  }, 20000));
  // Two counted ticks have passed and the server still saw only one request, so no GET started
  // while the block was held.
  EXPECT_EQ(server.RequestCount(), 1u);
  release = true;
  EXPECT_TRUE(WaitUntil([&] {
    MainQueue().CheckSynchronize(10);
    return out->Get().size() >= 2;
  }, 15000)) << server.RequestCount() << " requests";
  endpoint->Close();
  const auto bodies = out->Get();
  // Checked before indexing so bodies[1] cannot go out of range.
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], "first");
  EXPECT_EQ(bodies[1], "later");
}

// A tick that ends a GET whose answer had begun to arrive counts it; one
// whose server has not answered yet, and the GET that Close ends, are not
// counted.
TEST(HttpPollEndpoint, AGetCutShortIsCountedOnlyWhenItsAnswerHadBegun) {
  const struct {
    const char* name;
    THttpAnswer answer;
    bool counted;
  } cases[] = {{"head at once, body late", {200, "late body", 0, 60000}, true},
               {"no answer yet", {200, "late answer", 60000, 0}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpTestServer server([&c](const THttpRequest&, size_t) { return c.answer; });
    std::atomic<int> blocks{0};
    auto endpoint = PollEndpoint(server.Url(), 1, [&blocks](const void*, int32_t) { ++blocks; });
    const auto unrelayed = endpoint->Unrelayed();
    const int before = TWorkerThread::RunningCount();
    ASSERT_TRUE(endpoint->Open());
    uint64_t counted = 0;
    // Three GETs: the first two were cut short by the ticks after them.
    ASSERT_TRUE(WaitUntil([&] {
      MainQueue().CheckSynchronize(10);
      counted += unrelayed->Take();
      // In the uncounted case only the three requests are awaited; counted is then required to be
      // zero.
      return server.RequestCount() >= 3 && (!c.counted || counted >= 2);
    }, 20000));
    endpoint->Close();
    EXPECT_TRUE(WaitUntil([&] { return TWorkerThread::RunningCount() == before; }, 5000));
    counted += unrelayed->Take();
    // The last request is the one Close ended, which is never counted. For example, 3 requests
    // expect 2 counts in the first case and 0 in the second.
    const uint64_t cutByTicks = server.RequestCount() - 1;
    EXPECT_EQ(counted, c.counted ? cutByTicks : 0u);
    // No GET ran to its end before being cut, so no block was delivered.
    EXPECT_EQ(blocks.load(), 0);
  }
}

TEST(HttpGetListenerThread, FreesItselfWhenTheOwnerLetsGo) {
  // The 300 ms delay keeps the request running after the last owner's pointer is dropped.
  THttpTestServer server(Answer(200, "orphan", 300));
  auto out = std::make_shared<TDelivered>();
  std::weak_ptr<THttpGetListenerThread> weak;
  {
    auto t = StartGet(server.Url(), out);
    weak = t;
  }
  // Only the weak pointer remains. The thread must still finish its GET, deliver "orphan" and
  // release itself.
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }, 15000));
  EXPECT_EQ(out->Get(), std::vector<std::string>{"orphan"});
}

}  // namespace
