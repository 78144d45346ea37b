// Destroying connections while their threads wait, call back or race with
// traffic: the destructor returns at once, no callback runs after it, every
// thread ends and frees its socket.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>

#include "test_net_peers.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

// Far below the 5 s and 10 s receive waits that a thread would otherwise
// sit out, far above what a shutdown takes.
constexpr int kPromptMs = 3000;

TEST(Lifetime, DestroyWhileEveryKindOfThreadWaits) {
  ASSERT_TRUE(ThreadsGone());
  TPeer listener = TPeer::TcpListener();
  auto rec = std::make_unique<TRecorder>();

  auto cli = std::make_unique<TClient>("127.0.0.1", std::to_string(listener.Port()));
  auto udp = std::make_unique<TUDPServer>("0");
  auto tcp = std::make_unique<TTCPServer>("127.0.0.1", "0");
  for (TConnection* c : {static_cast<TConnection*>(cli.get()), static_cast<TConnection*>(udp.get()),
                         static_cast<TConnection*>(tcp.get())}) {
    rec->Watch(*c);
    ASSERT_TRUE(c->Open());
  }
  TPeer served = listener.Accept();
  TPeer a = TPeer::TcpTo(tcp->GetLocalPort()), b = TPeer::TcpTo(tcp->GetLocalPort());
  ASSERT_TRUE(rec->WaitCount(ceJoined, 2));
  // The client's thread tells its connect after the listener has it.
  ASSERT_TRUE(rec->WaitCount(ceConnected, 1));
  EXPECT_EQ(TWorkerThread::RunningCount(), 5);

  const size_t before = rec->Events().size();
  cli.reset();
  udp.reset();
  tcp.reset();
  ASSERT_TRUE(ThreadsGone(kPromptMs));
  EXPECT_EQ(rec->Events().size(), before);  // nothing was raised on the way out
  EXPECT_EQ(served.Recv(), "<eof>");
  EXPECT_EQ(a.Recv(), "<eof>");
  EXPECT_EQ(b.Recv(), "<eof>");
}

TEST(Lifetime, DestroyWaitsForACallbackOfAnotherThreadAndNoneRunsAfter) {
  auto rec = std::make_unique<TRecorder>();
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::atomic<int> calls{0};
  rec->SetOnData([&](TConnection*, const std::string&, int32_t) {
    ++calls;
    std::unique_lock<std::mutex> lk(m);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  auto srv = std::make_unique<TUDPServer>("0");
  rec->Watch(*srv);
  ASSERT_TRUE(srv->Open());
  TPeer peer = TPeer::Udp();
  ASSERT_TRUE(peer.SendTo(srv->GetLocalPort(), "first"));
  ASSERT_TRUE(peer.SendTo(srv->GetLocalPort(), "second"));
  {
    std::unique_lock<std::mutex> lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside; }));
  }
  std::atomic<bool> destroyed{false};
  std::thread killer([&] {
    srv.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(destroyed.load());  // the callback still runs: the destructor waits
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  killer.join();
  rec.reset();  // a late callback would now touch freed memory
  ASSERT_TRUE(ThreadsGone(kPromptMs));
  EXPECT_EQ(calls.load(), 1);  // "second" was waiting but never delivered
}

TEST(Lifetime, DestroyFromInsideItsOwnCallbacks) {
  TPeer listener = TPeer::TcpListener();
  // Freed inside ceConnected, while Open() is still running.
  {
    TClient* cli = new TClient("127.0.0.1", std::to_string(listener.Port()));
    cli->OnEvent = [&](TConnection* c, TConnectionEvent ev, int32_t, uint32_t, int32_t) {
      if (ev == ceConnected) delete c;
    };
    EXPECT_TRUE(cli->Open());
  }
  TPeer first = listener.Accept();
  EXPECT_EQ(first.Recv(), "<eof>");
  // Freed inside its data callback, on its own thread.
  std::atomic<bool> freed{false};
  TClient* cli = new TClient("127.0.0.1", std::to_string(listener.Port()));
  cli->OnData = [&](TConnection* c, const uint8_t*, int32_t, int32_t, uint32_t, int32_t) {
    delete c;
    freed = true;
  };
  ASSERT_TRUE(cli->Open());
  TPeer second = listener.Accept();
  ASSERT_TRUE(second.Send("bye"));
  ASSERT_TRUE(WaitUntil([&] { return freed.load(); }));
  EXPECT_EQ(second.Recv(), "<eof>");
  ASSERT_TRUE(ThreadsGone(kPromptMs));
}

// Clients keep sending while the server is destroyed; the owner's context
// goes right after the destructor. Repeated to give races a chance.
TEST(Lifetime, DestroyAmidTrafficOfManyClients) {
  for (int round = 0; round < 10; ++round) {
    struct TContext {
      std::atomic<int64_t> bytes{0};
    };
    auto ctx = std::make_unique<TContext>();
    TContext* raw = ctx.get();
    auto srv = std::make_unique<TTCPServer>("127.0.0.1", "0");
    std::atomic<int> joined{0};
    srv->OnEvent = [&joined](TConnection*, TConnectionEvent ev, int32_t, uint32_t, int32_t) {
      if (ev == ceJoined) ++joined;
    };
    srv->OnData = [raw, s = srv.get()](TConnection*, const uint8_t* p, int32_t n, int32_t id, uint32_t, int32_t) {
      raw->bytes += n;
      s->SendBuffer(id, p, n);  // echo, from the client's own thread
    };
    ASSERT_TRUE(srv->Open());
    const int port = srv->GetLocalPort();
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([port, &stop] {
        TPeer p = TPeer::TcpTo(port);
        while (!stop && p.Send("0123456789")) p.Recv(1);
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return joined >= 4 && raw->bytes > 1000; }));
    srv.reset();
    ctx.reset();
    stop = true;
    for (auto& t : senders) t.join();
    ASSERT_TRUE(ThreadsGone(kPromptMs)) << "round " << round;
  }
}

// A client whose peer keeps answering while the owner closes and reopens it:
// the last opening stays open and receives.
TEST(Lifetime, ReopenChurnNeverLetsAnOldThreadCloseTheNewOpening) {
  TPeer peer = TPeer::Udp();
  TRecorder rec;
  auto cli = TClient::CreateUdp("127.0.0.1", std::to_string(peer.Port()));
  rec.Watch(*cli);
  std::atomic<bool> stop{false};
  std::thread answerer([&] {
    while (!stop) {
      int from = 0;
      if (peer.Recv(20, &from).empty()) continue;
      peer.SendTo(from, "answer");
    }
  });
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(cli->Open());
    cli->SendString("q");
    if (i < 29) cli->Deactivate();
  }
  ASSERT_TRUE(rec.WaitCount(ceDisconnected, 29));
  EXPECT_TRUE(cli->Active());
  const size_t before = rec.Data().size();
  cli->SendString("last");
  ASSERT_TRUE(WaitUntil([&] { return rec.Data().size() > before; }));
  stop = true;
  answerer.join();
}

}  // namespace
