// The HTTP handlers' pool: every task runs, never on more threads than its
// bound; threads are kept for the next task and end once idle; a task that
// throws costs no thread; the stop lets queued tasks run and waits for the
// threads within its budget.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <stdexcept>

#include "common/datetime.h"
#include "net/http_handler_pool.h"
#include "support/latch.h"
#include "support/wait.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

TEST(HttpHandlerPool, EveryTaskRunsOnAtMostItsBoundOfThreads) {
  THttpHandlerPool pool(3, 30000);
  TLatch gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.Submit([&] {
      gate.Arrive();
      ++done;
    }));
  EXPECT_TRUE(WaitUntil([&] { return pool.Busy() == 3; }));
  EXPECT_EQ(pool.Threads(), 3);
  EXPECT_EQ(done.load(), 0);
  gate.Release();
  EXPECT_TRUE(WaitUntil([&] { return done.load() == 20; }));
  EXPECT_TRUE(WaitUntil([&] { return pool.Busy() == 0; }));
  // Kept for the next request, not ended with their tasks.
  EXPECT_EQ(pool.Threads(), 3);
  EXPECT_TRUE(pool.Stop(MonotonicMs() + 10000));
}

// Tasks that come at once to threads that sleep each get a thread: no task
// waits behind another while a thread is free.
TEST(HttpHandlerPool, TasksThatComeTogetherWakeEverySleepingThread) {
  THttpHandlerPool pool(4, 30000);
  std::atomic<int> done{0};
  TLatch first;
  for (int i = 0; i < 4; ++i) pool.Submit([&] {
      first.Arrive();
      ++done;
    });
  EXPECT_TRUE(WaitUntil([&] { return pool.Busy() == 4; }));
  first.Release();
  EXPECT_TRUE(WaitUntil([&] { return pool.Busy() == 0 && done.load() == 4; }));
  ASSERT_EQ(pool.Threads(), 4);

  std::deque<TLatch> gates(20);  // outlive their tasks whatever happens
  for (int round = 0; round < 20; ++round) {
    TLatch& gate = gates[static_cast<size_t>(round)];
    for (int i = 0; i < 4; ++i) pool.Submit([&] {
        gate.Arrive();
        ++done;
      });
    EXPECT_TRUE(WaitUntil([&] { return pool.Busy() == 4; })) << "round " << round << ": " << pool.Busy() << " busy";
    gate.Release();
    EXPECT_TRUE(WaitUntil([&] { return pool.Busy() == 0; }));
  }
  EXPECT_EQ(done.load(), 84);
  EXPECT_EQ(pool.Threads(), 4);
  EXPECT_TRUE(pool.Stop(MonotonicMs() + 10000));
}

TEST(HttpHandlerPool, IdleThreadsEndAndNewOnesStartForLaterTasks) {
  THttpHandlerPool pool(4, 200);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) pool.Submit([&] { ++done; });
  EXPECT_TRUE(WaitUntil([&] { return done.load() == 4; }));
  EXPECT_TRUE(WaitUntil([&] { return pool.Threads() == 0; }));
  pool.Submit([&] { ++done; });
  EXPECT_TRUE(WaitUntil([&] { return done.load() == 5; }));
  EXPECT_TRUE(pool.Stop(MonotonicMs() + 10000));
}

TEST(HttpHandlerPool, ATaskThatThrowsCostsNoThread) {
  THttpHandlerPool pool(1, 30000);
  std::atomic<bool> after{false};
  pool.Submit([] { throw std::runtime_error("handler failed"); });
  pool.Submit([&] { after = true; });
  EXPECT_TRUE(WaitUntil([&] { return after.load(); }));
  EXPECT_EQ(pool.Threads(), 1);
  EXPECT_TRUE(pool.Stop(MonotonicMs() + 10000));
}

TEST(HttpHandlerPool, StopRunsWhatIsQueuedThenRefusesAndEndsItsThreads) {
  THttpHandlerPool pool(1, 30000);
  TLatch gate;
  std::atomic<int> done{0};
  pool.Submit([&] {
    gate.Arrive();
    ++done;
  });
  pool.Submit([&] { ++done; });
  EXPECT_TRUE(WaitUntil([&] { return pool.Busy() == 1; }));
  // A task still running when the budget ends: the stop says so.
  EXPECT_FALSE(pool.Stop(MonotonicMs() + 100));
  EXPECT_FALSE(pool.Submit([&] { ++done; }));
  gate.Release();
  EXPECT_TRUE(WaitUntil([&] { return pool.Threads() == 0; }));
  EXPECT_EQ(done.load(), 2);
  EXPECT_TRUE(pool.Stop(MonotonicMs() + 10000));
}

}  // namespace
