// A TCP client endpoint's connect ends on the connection's thread and is
// told on the main thread later: a result that comes after its endpoint
// has moved on to another opening changes nothing, and an error of a
// connection that was established is a disconnect, never a failed connect.
// The test thread plays the main thread: it serves the main queue only
// where the order of events calls for it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/datetime.h"
#include "common/worker_thread.h"
#include "net/nxNetwork.h"
#include "relay/endpoint_factory.h"
#include "relay/ip_endpoint.h"
#include "support/loopback.h"
#include "support/serve_queue.h"
#include "support/wait.h"
#include "test_relay_support.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

// A send thread that only waits to be told to end.
class TIdleWorker : public TWorkerThread {
 public:
  TIdleWorker() : TWorkerThread("idle") {}

 protected:
  void Execute() override {
    while (!Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

class ConnectResults : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogQueue();
    TEndpointContext ctx;
    ctx.Config = RelayConfig(protTcp, false, port);
    ctx.StatusPrefix = "SENDER_0: ";
    ctx.MakeWorker = [made = made](std::weak_ptr<TDeliveringEndpoint>) {
      ++*made;
      return std::static_pointer_cast<TWorkerThread>(TWorkerThread::Make<TIdleWorker>());
    };
    ctx.OnOpened = [told = told] { ++*told; };
    endpoint = MakeEndpoint(TEndpointRole::Sender, ctx);
    conn = std::dynamic_pointer_cast<TIpEndpoint>(endpoint)->Connection();
  }
  void TearDown() override {
    endpoint->Close();
    endpoint.reset();
    EXPECT_TRUE(TWorkerThread::WaitForAll(30000));
  }

  // An opening whose connect has ended on its thread; its result waits in
  // the main queue.
  void OpenUntilConnectEnded() {
    endpoint->Open();
    ASSERT_TRUE(WaitUntil([&] { return !conn->Connecting(); }, 10000));
  }
  // The main thread serves what was posted meanwhile.
  void ServeAWhile() {
    const int64_t until = MonotonicMs() + 300;
    while (MonotonicMs() < until) MainQueue().CheckSynchronize(10);
  }

  const int port = FreePort(SOCK_STREAM);
  const std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
  const std::shared_ptr<std::atomic<int>> told = std::make_shared<std::atomic<int>>(0);  // openings told
  std::shared_ptr<TEndpoint> endpoint;
  std::shared_ptr<TConnection> conn;
};

// A refused connect, then a connect that works, both told late: the
// refusal belongs to an opening that is over.
TEST_F(ConnectResults, ALateFailureOfAnEarlierOpeningIsIgnored) {
  OpenUntilConnectEnded();  // nobody listens yet
  ASSERT_FALSE(conn->Active());
  TFd listener = TcpListener(port);
  OpenUntilConnectEnded();
  ASSERT_TRUE(conn->Active());
  ServeAWhile();
  EXPECT_TRUE(endpoint->IsOpen());
  EXPECT_EQ(CountLogLines("stays closed"), 0u);
  EXPECT_EQ(CountLogLines("SENDER_0: Error"), 0u);
  EXPECT_EQ(*made, 1);
  EXPECT_EQ(*told, 1);
}

// A connect that worked and a connection that ended, then the next
// opening, both successes told late: the opening that is is told once and
// has one worker. (A connect done before its Open returned was told there.)
TEST_F(ConnectResults, ALateSuccessOfAnEarlierOpeningStartsNoWorker) {
  TFd listener = TcpListener(port);
  OpenUntilConnectEnded();
  TFd first = Accept(listener.Get(), 10000);
  first.Reset();  // the peer goes away at once
  ASSERT_TRUE(WaitUntil([&] { return !conn->Active(); }, 10000));
  const int before = *told;
  OpenUntilConnectEnded();
  ASSERT_TRUE(conn->Active());
  ServeAWhile();
  EXPECT_EQ(*told, before + 1);
  EXPECT_EQ(*made, 1);
  EXPECT_EQ(CountLogLines("stays closed"), 0u);
}

// The check found the connection open before its result was told, and
// started the worker: the result starts no second one.
TEST_F(ConnectResults, ASuccessToldAfterTheCheckStartsNoSecondWorker) {
  TFd listener = TcpListener(port);
  OpenUntilConnectEnded();
  ASSERT_TRUE(conn->Active());
  endpoint->Open();  // the check
  EXPECT_EQ(*made, 1);
  ServeAWhile();
  EXPECT_EQ(*made, 1);
  EXPECT_EQ(*told, 1);
}

// A peer that resets an established connection: told as a disconnect with
// its reason, once, also when the failed send of that connection reports
// the error after its receive thread closed it (raised here by hand: the
// race between the two threads cannot be ordered from outside).
TEST_F(ConnectResults, AResetOfAnEstablishedConnectionIsADisconnect) {
  TFd listener = TcpListener(port);
  endpoint->Open();
  ASSERT_TRUE(ServeMainUntil([&] { return *made == 1; }));
  const TConnectionOnEvent events = conn->OnEvent;  // this opening's
  TFd peer = Accept(listener.Get(), 10000);
  ASSERT_TRUE(peer.Valid());
  const linger reset{1, 0};
  setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  peer.Reset();
  ASSERT_TRUE(WaitUntil([&] { return !conn->Active(); }, 10000));
  events(conn.get(), ceError, -1, 0, 0);
  ServeAWhile();
  EXPECT_EQ(CountLogLines("stays closed"), 0u);
  EXPECT_EQ(CountLogLines("SENDER_0: disconnected from 127.0.0.1:" + std::to_string(port) + ": Connection reset by peer"),
            1u);
  EXPECT_GE(CountLogLines("SENDER_0: Error"), 1u);
  EXPECT_FALSE(endpoint->IsOpen());
}

}  // namespace
