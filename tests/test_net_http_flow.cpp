// What a connection costs on its way through the HTTP server: clients that
// send their body slowly or read their answer slowly hold no handler; the
// bytes of requests have a bound, beyond which bodies wait unread and are
// resumed as room frees (the slowest body cut meanwhile); Expect:
// 100-continue is answered once the body is admitted; and at the end every
// complete request the server holds is answered 503 while the connections
// still sending are closed.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "common/worker_thread.h"
#include "net/socket.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "test_net_http_peers.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

const char kOk[] = "HTTP/1.0 200\r\n\r\n";

std::string Post(const std::string& body, const std::string& extra = "") {
  return "POST /in HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

class HttpFlowTest : public THttpDaemonFixture {
 protected:
  void SetUp() override {
    dir.WriteFile("www/big.bin", std::string(8 * 1024 * 1024, 'f'));
    config.HttpRoot = dir.Path() + "/www";
    config.HttpUploadAct = true;
  }
  void TearDown() override {
    THttpDaemonFixture::TearDown();
    EXPECT_TRUE(TWorkerThread::WaitForAll(30000));
  }
  // A connection that has sent request and waits.
  TFd Send(const std::string& request) {
    TFd fd = TcpConnect(port);
    SendAll(fd.Get(), request);
    return fd;
  }
};

// Slow senders and a reader that takes nothing hold no handler; a healthy
// POST is answered meanwhile; the reader is cut once it took nothing for
// the send bound.
TEST_F(HttpFlowTest, SlowSendersAndSlowReadersHoldNoHandler) {
  limits.MaxHandlers = 2;
  limits.ReadTimeoutMs = 1500;
  Start();
  std::vector<TFd> slow;
  for (int i = 0; i < 5; ++i) slow.push_back(Send("POST /in HTTP/1.0\r\nContent-Length: 4000\r\n\r\nab"));
  TFd reader = TcpConnect(port);
  const int small = 4096;
  setsockopt(reader.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  SendAll(reader.Get(), "GET /big.bin HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return daemon->WaitingConnections() == 6; }));
  EXPECT_TRUE(WaitUntil([&] { return daemon->ActiveThreads() == 0; }));
  EXPECT_EQ(RawHttp(port, Post("healthy")), kOk);
  EXPECT_TRUE(rec.WaitLine("socket error: " + TBlockSocket::ErrorText(110), 20000));
  // The reader got part of the file and then the end.
  EXPECT_TRUE(WaitUntil([&] { return daemon->WaitingConnections() == 0; }));
  bool ended = false;
  const std::string got = ReadToEnd(reader.Get(), 20000, &ended);
  EXPECT_TRUE(ended);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 8u * 1024 * 1024);
  EXPECT_EQ(rec.Bodies(), std::vector<std::string>{"healthy"});
}

// A body that does not fit waits unread, said once; a smaller one that fits
// goes by it; the slowest admitted body is cut once it brought less than
// the minimum rate over a whole window, and the waiting one is resumed
// from the list: its client sent everything long before, so no new event
// would ever come for it.
TEST_F(HttpFlowTest, BodiesBeyondTheByteBoundWaitAndAreResumedAsRoomFrees) {
  limits.MaxRequestBytes = 100 * 1024;
  limits.SlowWindowMs = 1000;
  limits.MinBodyRate = 1024;
  limits.HeaderDeadlineMs = 60000;
  Start();
  TFd trickler = Send("POST /in HTTP/1.0\r\nContent-Length: 61440\r\n\r\nslow");
  ASSERT_TRUE(WaitUntil([&] { return daemon->WaitingConnections() == 1; }));
  const std::string whole(61440, 'w');
  TFd waiting = Send(Post(whole));
  EXPECT_TRUE(rec.WaitLine("bytes of requests held: further ones wait"));
  EXPECT_EQ(RawHttp(port, Post("small")), kOk);
  EXPECT_FALSE(WaitReadable(waiting.Get(), 300));
  // Cut after a whole window of nothing; the waiting one is served.
  EXPECT_EQ(ReadToEnd(waiting.Get(), 20000), kOk);
  bool ended = false;
  EXPECT_EQ(ReadToEnd(trickler.Get(), 20000, &ended), "");
  EXPECT_TRUE(ended);
  EXPECT_EQ(rec.Bodies(), (std::vector<std::string>{"small", whole}));
  EXPECT_TRUE(rec.HasLine("socket error: " + TBlockSocket::ErrorText(110)));
  size_t said = 0;
  for (const auto& l : rec.Lines()) said += l.find("further ones wait") != std::string::npos;
  EXPECT_EQ(said, 1u);
}

// Bodies that wait for room do not keep new clients out once every place
// is taken: the one that waited longest is reset.
TEST_F(HttpFlowTest, WhenEveryPlaceWaitsForRoomTheLongestWaitingGoes) {
  limits.MaxWaiting = 4;
  limits.MaxRequestBytes = 10 * 1024;
  Start();
  const std::string head = "POST /in HTTP/1.0\r\nContent-Length: 8192\r\n\r\n";
  std::vector<TFd> bodies;
  for (size_t i = 0; i < 4; ++i) {
    bodies.push_back(Send(head + "x"));
    ASSERT_TRUE(WaitUntil([&] { return daemon->WaitingConnections() == i + 1; }));
  }
  ASSERT_TRUE(rec.WaitLine("further ones wait"));
  dir.WriteFile("www/small.txt", "small");
  EXPECT_EQ(RawHttp(port, "GET /small.txt\r\n"), "HTTP/1.0 200\r\nsmall");
  bool ended = false;
  EXPECT_EQ(ReadToEnd(bodies[1].Get(), 20000, &ended), "");  // the first waiting for room
  EXPECT_TRUE(ended);
  EXPECT_FALSE(WaitReadable(bodies[0].Get(), 0));  // admitted, still being read
  EXPECT_FALSE(WaitReadable(bodies[2].Get(), 0));
}

// "100 Continue" comes once the body is admitted, before any of it is sent.
TEST_F(HttpFlowTest, ExpectContinueIsAnsweredOnceTheBodyIsAdmitted) {
  Start();
  TFd fd = Send("POST /in HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string got;
  while (got.size() < interim.size() && WaitReadable(fd.Get(), 20000)) {
    char c[64];
    const ssize_t n = recv(fd.Get(), c, interim.size() - got.size(), 0);
    if (n <= 0) break;
    got.append(c, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, interim);
  SendAll(fd.Get(), "hello");
  EXPECT_EQ(ReadToEnd(fd.Get()), kOk);

  // curl asks for it on bodies over 1 MiB and goes on when it comes.
  const std::string file = dir.WriteFile("two.bin", std::string(2 * 1024 * 1024, 'c'));
  const TToolResult r = RunTool("/usr/bin/curl", {"-sS", "-v", "--expect100-timeout", "60", "-o", "/dev/null", "-w",
                                                  "%{http_code}", "--data-binary", "@" + file,
                                                  "http://127.0.0.1:" + std::to_string(port) + "/in"});
  EXPECT_NE(r.Output.find("HTTP/1.1 100 Continue"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("200"), std::string::npos) << r.Output;
  ASSERT_EQ(rec.Bodies().size(), 2u);
  EXPECT_EQ(rec.Bodies()[1].size(), 2u * 1024 * 1024);
}

// At the end a request a handler has begun is finished; a complete one no
// handler has begun gets 503 and is not handed on; one still sending is
// closed without an answer.
TEST_F(HttpFlowTest, AtTheEndCompleteRequestsGet503AndSendersAreClosed) {
  limits.MaxHandlers = 1;
  Start();
  rec.HoldBodies(true);
  std::string first;
  std::thread begun([&] { first = RawHttp(port, Post("begun")); });
  ASSERT_TRUE(WaitUntil([&] { return daemon->ActiveThreads() == 1; }));
  TFd queued = Send(Post("queued"));
  TFd sending = Send("POST /in HTTP/1.0\r\nContent-Length: 100\r\n\r\npart");
  TFd old = Send("GET /big.bin\r\n");
  ASSERT_TRUE(WaitUntil([&] { return daemon->WaitingConnections() == 4; }));
  daemon->Terminate();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rec.HoldBodies(false);
  begun.join();
  EXPECT_EQ(first, kOk);
  EXPECT_EQ(ReadToEnd(queued.Get()), "HTTP/1.0 503\r\nRetry-After: 1\r\n\r\n");
  EXPECT_EQ(ReadToEnd(old.Get()), "HTTP/1.0 503\r\n");
  bool ended = false;
  EXPECT_EQ(ReadToEnd(sending.Get(), 20000, &ended), "");
  EXPECT_TRUE(ended);
  EXPECT_TRUE(daemon->WaitFor(20000));
  EXPECT_EQ(rec.Bodies(), std::vector<std::string>{"begun"});
}

}  // namespace
