// The sender's state is the gate of its send thread: a "peer takes none"
// belongs to the opening in which its delivery began, so an opening that
// the check made meanwhile stays up and carries the block. The test thread
// plays the main thread.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/datetime.h"
#include "common/worker_thread.h"
#include "relay/endpoint_factory.h"
#include "relay/sender_queue.h"
#include "relay/sender_thread.h"
#include "support/latch.h"
#include "support/loopback.h"
#include "support/wait.h"
#include "test_relay_support.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

// The main thread serves what was posted until cond holds.
bool ServeUntil(const std::function<bool()>& cond) {
  return WaitUntil([&] {
    MainQueue().CheckSynchronize(5);
    return cond();
  }, 20000);
}

TEST(SenderGate, APeerResetUnderADeliveryLeavesTheReopenedConnectionUpAndItDelivers) {
  ResetLogQueue();
  const int port = FreePort(SOCK_STREAM);
  TFd listener = TcpListener(port);
  ASSERT_TRUE(listener.Valid());

  auto stats = std::make_shared<TSenderStats>();
  auto queue = std::make_shared<TIpDataList>();
  TLatch ended;
  stats->OnDeliveryEndedForTests = [&](TOutcome o) {
    if (o == TOutcome::PeerGone) ended.Arrive();
  };
  // Wired as TProxySender wires a TCP client sender.
  TEndpointContext ctx;
  ctx.Config = RelayConfig(protTcp, false, port);
  ctx.StatusPrefix = "SENDER_0: ";
  ctx.MakeWorker = [stats, queue, config = ctx.Config](std::weak_ptr<TDeliveringEndpoint> e) {
    return std::static_pointer_cast<TWorkerThread>(
        TWorkerThread::Make<TSenderThread>(stats, std::move(e), config, queue, 0));
  };
  auto openings = std::make_shared<std::atomic<int>>(0);
  ctx.OnOpened = [stats, openings] {
    stats->Health.Opened();
    ++*openings;
  };
  std::shared_ptr<TEndpoint> endpoint = MakeEndpoint(TEndpointRole::Sender, ctx);
  const auto state = [&] { return SenderState(*stats, endpoint.get(), queue.get()); };

  endpoint->Open();
  ASSERT_TRUE(ServeUntil([&] { return *openings == 1; }));
  TFd first = Accept(listener.Get());
  ASSERT_TRUE(first.Valid());
  EXPECT_EQ(state(), TSenderState::Up);

  // Once the block is taken, the peer resets the connection under it, and
  // its delivery finds the connection gone.
  bool reset = false;
  stats->OnTakenForTests = [&] {
    if (std::exchange(reset, true)) return;
    const linger now{1, 0};
    setsockopt(first.Get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    first = TFd();
    WaitUntil([&] { return !endpoint->IsOpen(); }, 20000);
  };
  const std::string block = "after the reset";
  {
    std::lock_guard<std::mutex> g(GlobalLock);
    QueueBlock(*queue, NewIpData(block.data(), block.size(), Now()));
  }

  // Before the send thread tells the state so, the check opens a new
  // connection.
  ASSERT_TRUE(ended.WaitArrived());
  EXPECT_FALSE(endpoint->IsOpen());
  endpoint->Open();
  ASSERT_TRUE(ServeUntil([&] { return *openings == 2; }));
  TFd second = Accept(listener.Get());
  ASSERT_TRUE(second.Valid());
  ended.Release();

  // Up at once, and the block goes over the new connection.
  EXPECT_EQ(ReceiveStream(second.Get(), block.size(), 20000), block);
  EXPECT_TRUE(WaitUntil([&] { return state() == TSenderState::Up && stats->InFlight.load() == 0; }));
  {
    std::lock_guard<std::mutex> g(GlobalLock);
    EXPECT_EQ(stats->MsgCnt, 1);
    EXPECT_EQ(stats->MsgData, static_cast<int64_t>(block.size()));
  }
  endpoint->Close();
  endpoint.reset();
  EXPECT_TRUE(TWorkerThread::WaitForAll(30000));
  MainQueue().CheckSynchronize(0);
  LogQueue.Clear();
}

}  // namespace
