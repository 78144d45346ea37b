// The outcomes of a delivery and what each makes of the sender: its state,
// its queue, its counts, and the equation that every sender's blocks keep
// (offered = delivered + not delivered + dropped by the queue + not sent at
// shutdown), over a scripted endpoint and over HTTP POST to a real server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/datadefs_common.h"
#include "relay/cl_sender.h"
#include "relay/sender_queue.h"
#include "relay/sender_thread.h"
#include "support/http_test_server.h"
#include "support/loopback.h"
#include "support/wait.h"
#include "test_relay_support.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

// Delivers by a script of outcomes, one per delivery (delivered once the
// script ends); with Waits, the first delivery waits until it is aborted or
// released.
class TScriptedEndpoint : public TDeliveringEndpoint {
 public:
  TScriptedEndpoint(std::vector<TOutcome> script, bool waits)
      : TDeliveringEndpoint(TEndpointContext{}), script_(std::move(script)), waits_(waits) {}
  bool Open() override { return true; }
  bool IsOpen() const override { return true; }
  void Close() override {}
  void AbortDeliveries() override {
    std::lock_guard<std::mutex> g(m_);
    aborted_ = true;
    cv_.notify_all();
  }
  TDelivery Deliver(const TIpData& block) override {
    std::unique_lock<std::mutex> lk(m_);
    const size_t call = calls_++;
    if (waits_ && call == 0) {
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_ || aborted_; });
      waiting_ = false;
    }
    if (aborted_) return TDelivery{TOutcome::PeerGone};
    const TOutcome o = call < script_.size() ? script_[call] : TOutcome::Delivered;
    if (o == TOutcome::Delivered) delivered_.push_back(block.Data);
    return TDelivery{o};
  }
  bool Waiting() {
    std::lock_guard<std::mutex> g(m_);
    return waiting_;
  }
  void Release() {
    std::lock_guard<std::mutex> g(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::vector<TOutcome> script_;
  const bool waits_;
  std::mutex m_;
  std::condition_variable cv_;
  size_t calls_ = 0;
  bool waiting_ = false, released_ = false, aborted_ = false;
  std::vector<std::string> delivered_;
};

enum class TEnd { Drained, ThreadEnds, Abort, ShutdownWhileBusy };

struct TRow {
  const char* Name;
  std::vector<TOutcome> Script;
  TEnd End;
  TSenderState State;
  std::vector<std::string> Queued;  // what waits afterwards, in order
  int64_t Delivered, NotDelivered;
  size_t Leftovers;
  int64_t Bytes;  // bytes taken for sending: each block's 2 once, however often it was taken
};

constexpr auto D = TOutcome::Delivered, F = TOutcome::Failed, G = TOutcome::PeerGone, U = TOutcome::PeerFull;

const TRow kRows[] = {
    {"delivered", {D, D, D}, TEnd::Drained, TSenderState::Up, {}, 3, 0, 0, 6},
    {"block failed", {F, D, D}, TEnd::Drained, TSenderState::Up, {}, 2, 1, 0, 6},
    {"peer full, then takes them", {D, U, U, U}, TEnd::Drained, TSenderState::Up, {}, 3, 0, 0, 6},
    {"peer gone", {D, G}, TEnd::ThreadEnds, TSenderState::Down, {"b1", "b2"}, 1, 0, 2, 4},
    {"aborted", {}, TEnd::Abort, TSenderState::Down, {"b0", "b1", "b2"}, 0, 0, 3, 2},
    {"busy at shutdown", {}, TEnd::ShutdownWhileBusy, TSenderState::Up, {"b1", "b2"}, 0, 0, 3, 2},
    // The shutdown counted the block in flight as not sent: put back, a
    // full queue would drop it and count it again.
    {"peer takes none after the shutdown counted its leftovers", {G}, TEnd::ShutdownWhileBusy, TSenderState::Down,
     {"b1", "b2"}, 0, 0, 3, 2},
};

std::vector<std::string> Contents(TIpDataList& q) {
  std::vector<std::string> out;
  auto locked = q.LockList();
  for (const auto& b : locked.Items()) out.push_back(b->Data);
  return out;
}

TEST(SenderOutcomes, EachOutcomeLeavesTheSenderItsStateQueueAndCounts) {
  ResetLogQueue();
  for (const TRow& row : kRows) {
    SCOPED_TRACE(row.Name);
    const bool waits = row.End == TEnd::Abort || row.End == TEnd::ShutdownWhileBusy;
    auto endpoint = std::make_shared<TScriptedEndpoint>(row.Script, waits);
    auto q = std::make_shared<TIpDataList>();
    auto stats = std::make_shared<TSenderStats>();
    {
      std::lock_guard<std::mutex> g(GlobalLock);
      for (const char* b : {"b0", "b1", "b2"}) QueueBlock(*q, NewIpData(b, 2, Now()));
    }
    auto thread = TWorkerThread::Make<TSenderThread>(stats, endpoint, RelayConfig(protHttp, false, 0), q, 0);
    ASSERT_TRUE(thread->Start());

    size_t leftovers = 0;
    switch (row.End) {
      case TEnd::Drained:
        ASSERT_TRUE(WaitUntil([&] { return Undelivered(*q, *stats) == 0; }));
        leftovers = TakeLeftovers(q.get(), *stats);
        break;
      case TEnd::ThreadEnds:
        ASSERT_TRUE(thread->WaitFor(10000));
        leftovers = TakeLeftovers(q.get(), *stats);
        break;
      case TEnd::Abort:
        ASSERT_TRUE(WaitUntil([&] { return endpoint->Waiting(); }));
        endpoint->AbortDeliveries();
        ASSERT_TRUE(thread->WaitFor(10000));
        leftovers = TakeLeftovers(q.get(), *stats);
        break;
      case TEnd::ShutdownWhileBusy:
        ASSERT_TRUE(WaitUntil([&] { return endpoint->Waiting(); }));
        leftovers = TakeLeftovers(q.get(), *stats);  // one of them in flight
        endpoint->Release();                          // its outcome comes late: not counted again
        ASSERT_TRUE(thread->WaitFor(10000));
        break;
    }
    thread->Terminate();
    EXPECT_TRUE(thread->WaitFor(10000));

    EXPECT_EQ(stats->Health.Now(endpoint->IsOpen(), q->Count() > 0, MonotonicMs()), row.State);
    EXPECT_EQ(Contents(*q), row.Queued);
    EXPECT_EQ(stats->InFlight.load(), 0);
    std::lock_guard<std::mutex> g(GlobalLock);
    EXPECT_EQ(stats->MsgCnt, row.Delivered);
    EXPECT_EQ(stats->NotDelivered, row.NotDelivered);
    EXPECT_EQ(leftovers, row.Leftovers);
    EXPECT_EQ(stats->MsgData, row.Bytes);
    const uint64_t dropped = q->TakeDropped();
    EXPECT_EQ(static_cast<uint64_t>(stats->MsgCnt + stats->NotDelivered) + dropped + leftovers, 3u);
  }
  LogQueue.Clear();
}

// HTTP POST: what the server's answer makes of the sender, and that its
// threads stay bounded over several checks (each check is an Open).
struct TPostRow {
  const char* Name;
  int Status;  // every answer; 0: the server accepts and never answers
  TSenderState State;
  size_t Queued;
  int64_t Delivered, NotDelivered;
  const char* Line;  // "" when none
};

const TPostRow kPostRows[] = {
    {"answered 200", 200, TSenderState::Up, 0, 2, 0, ""},
    {"answered 413", 413, TSenderState::Up, 0, 0, 2, " >> out_0 HTTP POST answered 413"},
    {"answered 302, not followed", 302, TSenderState::Up, 0, 0, 2, " >> out_0 HTTP POST answered 302"},
    {"answered 503", 503, TSenderState::Down, 2, 0, 0, " >> out_0 HTTP POST answered 503"},
    {"answered 404", 404, TSenderState::Down, 2, 0, 0, " >> out_0 HTTP POST answered 404"},
    {"never answered", 0, TSenderState::Slow, 1, 0, 0, ""},
};

size_t LinesWith(const std::string& text) {
  size_t n = 0;
  auto locked = LogQueue.LockList();
  for (auto& l : locked.Items()) n += l->Msg.find(text) != std::string::npos;
  return n;
}

TEST(SenderOutcomes, PostAnswersMakeTheStateAndThreadsStayBounded) {
  for (const TPostRow& row : kPostRows) {
    SCOPED_TRACE(row.Name);
    ResetLogQueue();
    const int baseline = TWorkerThread::RunningCount();
    THttpTestServer server([&](const THttpRequest&, size_t) {
      THttpAnswer a;
      a.Status = row.Status == 0 ? 200 : row.Status;
      a.DelayMs = row.Status == 0 ? 60000 : 0;
      return a;
    });
    TConfigData c = RelayConfig(protHttp, false, 0);
    c.HttpClient.HttpClientUrl = server.Url();
    auto q = std::make_shared<TIpDataList>();
    TThreadList<PIpData> returns;
    auto sender = TProxySender::Create(0, c, q, returns);
    const auto state = [&] {
      std::lock_guard<std::mutex> g(GlobalLock);
      return sender->State();
    };
    {
      std::lock_guard<std::mutex> g(GlobalLock);
      QueueBlock(*q, NewIpData("p0", 2, Now()));
      QueueBlock(*q, NewIpData("p1", 2, Now()));
    }
    // Four checks, each while the last one's thread may still run.
    // A down sender's thread ends after its one try, and a check starts
    // another only when none runs: the next check waits for it to end.
    const auto settled = [&] {
      return !sender->Delivering() && state() == row.State && q->Count() == row.Queued &&
             (row.State != TSenderState::Down || TWorkerThread::RunningCount() == baseline);
    };
    for (size_t check = 0; check < 4; ++check) {
      sender->Open();
      EXPECT_LE(TWorkerThread::RunningCount(), baseline + 1);
      if (row.Status == 0) {
        EXPECT_TRUE(WaitUntil([&] { return sender->Delivering(); }));
        continue;
      }
      // A down sender's check tries its head block once more.
      if (row.State == TSenderState::Down) {
        EXPECT_TRUE(WaitUntil([&] { return server.RequestCount() > check; }));
      }
      EXPECT_TRUE(WaitUntil(settled));
      EXPECT_LE(TWorkerThread::RunningCount(), baseline + 1);
    }
    if (row.Status == 0) {
      EXPECT_TRUE(WaitUntil([&] { return state() == TSenderState::Slow; }, 5000));
    }
    EXPECT_EQ(state(), row.State);
    EXPECT_EQ(q->Count(), row.Queued);
    if (row.State == TSenderState::Down) {
      EXPECT_GE(server.RequestCount(), 3u);  // tried again per check
    }
    if (row.Status == 0) {
      EXPECT_EQ(server.RequestCount(), 1u);  // one POST waits, no second thread
    }
    if (*row.Line) {
      EXPECT_EQ(LinesWith(row.Line), row.State == TSenderState::Down ? 1u : 2u);
    }
    sender->AbortDeliveries();
    EXPECT_TRUE(WaitUntil([&] { return !sender->Delivering(); }, 10000));
    {
      std::lock_guard<std::mutex> g(GlobalLock);
      EXPECT_EQ(sender->MsgCnt(), row.Delivered);
    }
    const size_t leftovers = sender->TakeLeftovers();
    const uint64_t notDelivered = sender->NotDeliveredCount()();
    EXPECT_EQ(static_cast<int64_t>(notDelivered), row.NotDelivered);
    EXPECT_EQ(row.Delivered + static_cast<int64_t>(notDelivered + q->TakeDropped() + leftovers), 2);
    sender.reset();
    EXPECT_TRUE(TWorkerThread::WaitForAll(20000));
  }
  LogQueue.Clear();
}

}  // namespace
