// The platform layer: thread class, synchronised-call queue, timers, the
// bounded log queue and the time texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/datadefs_common.h"
#include "common/datadefs_http.h"
#include "common/string_util.h"
#include "common/sync_queue.h"
#include "common/worker_thread.h"
#include "support/serve_queue.h"
#include "support/wait.h"

using namespace tarvex;
using tarvex::test::ServeUntil;
using tarvex::test::WaitUntil;

TEST(ThreadIdx, FirstCallsOfAProcessCountFromZero) {
  EXPECT_EQ(GetNextThreadIdx(), 0);
  EXPECT_EQ(GetNextThreadIdx(), 1);
}

TEST(TimeText, LongTimeAndDateForms) {
  TDateParts p;
  p.Year = 2026; p.Month = 3; p.Day = 9;
  p.Hour = 14; p.Minute = 3; p.Second = 7; p.Millisecond = 125;
  const TDateTime t = EncodeDateTime(p);
  LogFormatSettings.LongTimeFormat = "hh:nn:ss,zzz";
  EXPECT_EQ(TrafficTime(t), "14:03:07,125");
  EXPECT_EQ(FormatLongTime(t), "14:03:07,125");
  EXPECT_EQ(FormatLongDateTime(t), "09.03.2026 14:03:07,125");
  EXPECT_EQ(FormatDateTimeText(CompactFormatSettings.LongTimeFormat, t), "140307125");
}

TEST(TimeText, TrafficLineOfEachTimeFormAndDataForm) {
  struct Case { int hour, minute, second, ms; const char* time; };
  const Case times[] = {{0, 0, 0, 0, "00:00:00,000"}, {9, 5, 3, 7, "09:05:03,007"}, {23, 59, 59, 999, "23:59:59,999"},
                        {14, 3, 7, 125, "14:03:07,125"}};
  LogFormatSettings.LongTimeFormat = "hh:nn:ss,zzz";
  for (const auto& c : times) {
    TDateParts p;
    p.Year = 2026; p.Month = 12; p.Day = 31;
    p.Hour = c.hour; p.Minute = c.minute; p.Second = c.second; p.Millisecond = c.ms;
    const TDateTime t = EncodeDateTime(p);
    EXPECT_EQ(TrafficTime(t), c.time);
    EXPECT_EQ(TrafficLine(t, " << inc_3", std::string("A\0\xFF", 3), true), std::string(c.time) + " << inc_3 [3] : 4100FF");
    EXPECT_EQ(TrafficLine(t, " >> out_0", "ab\r", false), std::string(c.time) + " >> out_0 [3] : ab\r");
    EXPECT_EQ(TrafficLine(t, " << inc", "", true), std::string(c.time) + " << inc [0] : ");
  }
  // Another format is still honoured.
  LogFormatSettings.LongTimeFormat = "hh.nn";
  TDateParts p;
  p.Hour = 7; p.Minute = 30;
  EXPECT_EQ(TrafficLine(EncodeDateTime(p), " x", "1", false), "07.30 x [1] : 1");
  LogFormatSettings.LongTimeFormat = "hh:nn:ss,zzz";
}

// How far a traffic line is built: whole while it fits its cut; without a
// log file its first 51 bytes, so that the console shows the same 50 and
// "..."; with one, a line of a huge block fills at most half of LogQueue's
// bound and tells what it left out.
TEST(TimeText, TrafficLineIsBuiltOnlyAsFarAsItGoes) {
  LogFormatSettings.LongTimeFormat = "hh:nn:ss,zzz";
  TDateParts p;
  p.Hour = 14; p.Minute = 3; p.Second = 7; p.Millisecond = 125;
  const TDateTime t = EncodeDateTime(p);
  // n bytes of the alphabet over and over, in one allocation.
  auto bytes = [](size_t n) {
    std::string b;
    b.reserve(n);
    b = std::string_view("abcdefghijklmnopqrstuvwxyz").substr(0, n);
    while (b.size() < n) b.append(b, 0, std::min(b.size(), n - b.size()));
    return b;
  };
  const std::string huge = bytes(15u << 20);
  // The whole line's first `text` bytes of data text.
  auto wholeUpTo = [](const std::string& data, bool hex, size_t text) {
    const std::string head = "14:03:07,125 << inc_0 [" + std::to_string(data.size()) + "] : ";
    text = std::min(text, data.size() * (hex ? 2 : 1));
    const std::string shown = data.substr(0, hex ? (text + 1) / 2 : text);
    return (head + (hex ? BytesToHex(shown) : shown)).substr(0, head.size() + text);
  };
  struct TCase {
    const char* name;
    size_t dataBytes;
    bool hex;
    TLineCut cut;
    size_t lineBytes;  // of the cut line, when it is cut without a note
  };
  // The head "14:03:07,125 << inc_0 [22] : " has 29 bytes.
  const TCase cases[] = {
      {"short", 3, true, kConsoleLineCut, 34},
      {"raw, exactly the console's cut", 22, false, kConsoleLineCut, 51},
      {"raw, one byte beyond it", 23, false, kConsoleLineCut, 51},
      {"hex, exactly the console's cut", 11, true, kConsoleLineCut, 51},
      {"hex, cut inside a byte's digits", 12, true, kConsoleLineCut, 51},
      {"15 MiB without a log file", 15u << 20, true, kConsoleLineCut, 51},
      {"short with a log file", 3, true, kLogFileLineCut, 34},
      {"15 MiB with a log file", 15u << 20, false, kLogFileLineCut, 0},
      {"hex with a cut that tells", 100, true, {100, true}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string small = c.dataBytes == huge.size() ? std::string() : bytes(c.dataBytes);
    const std::string& data = small.empty() ? huge : small;
    const std::string line = TrafficLine(t, " << inc_0", data, c.hex, c.cut);
    if (c.lineBytes) {
      EXPECT_EQ(line.size(), c.lineBytes);
      EXPECT_EQ(line, wholeUpTo(data, c.hex, c.lineBytes).substr(0, c.lineBytes));
      continue;
    }
    // Cut on a whole byte, the note after it, nearly all of the room used.
    const std::string head = "14:03:07,125 << inc_0 [" + std::to_string(data.size()) + "] : ";
    EXPECT_LE(line.size(), c.cut.MaxBytes);
    EXPECT_GT(line.size(), c.cut.MaxBytes - 24);
    const size_t note = line.rfind("... (");
    ASSERT_NE(note, std::string::npos);
    EXPECT_EQ(line.compare(0, head.size(), head), 0);
    const size_t shown = (note - head.size()) / (c.hex ? 2 : 1);
    const std::string_view shownText = std::string_view(line).substr(head.size(), note - head.size());
    const std::string_view shownData = std::string_view(data).substr(0, shown);
    EXPECT_TRUE(c.hex ? shownText == BytesToHex(shownData) : shownText == shownData);
    EXPECT_EQ(line.substr(note), "... (" + std::to_string(data.size() - shown) + " bytes not shown)");
  }
  // The run's cut follows LogAct.
  const bool saved = LogAct;
  const std::string data = bytes(1000);
  LogAct = false;
  EXPECT_EQ(TrafficLine(t, " << inc_0", data, true), wholeUpTo(data, true, SIZE_MAX).substr(0, kConsoleWidth + 1));
  LogAct = true;
  EXPECT_EQ(TrafficLine(t, " << inc_0", data, true), wholeUpTo(data, true, SIZE_MAX));
  LogAct = saved;
}

// The zone's offset is looked up once a second, yet a change of it shows
// from its first second on, in both directions.
TEST(TimeText, LocalTimeFollowsADaylightSavingChangeAtOnce) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  struct TCase {
    int64_t unixMs;
    const char* local;
  };
  const TCase cases[] = {
      {1711846799000, "31.03.2024 01:59:59,000"}, {1711846799500, "31.03.2024 01:59:59,500"},
      {1711846800200, "31.03.2024 03:00:00,200"}, {1711846800900, "31.03.2024 03:00:00,900"},
      {1729990799900, "27.10.2024 02:59:59,900"}, {1729990800100, "27.10.2024 02:00:00,100"},
  };
  for (const TCase& c : cases) EXPECT_EQ(FormatLongDateTime(LocalDateTimeOfUnixMs(c.unixMs)), c.local) << c.unixMs;
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(TimeText, EpochAndRoundTrip) {
  EXPECT_DOUBLE_EQ(EncodeDateTime(TDateParts{}), 0.0);
  TDateParts p;
  p.Year = 2000; p.Month = 2; p.Day = 29; p.Hour = 23; p.Minute = 59; p.Second = 59; p.Millisecond = 999;
  const TDateParts q = DecodeDateTime(EncodeDateTime(p));
  EXPECT_EQ(std::tie(q.Year, q.Month, q.Day, q.Hour, q.Minute, q.Second, q.Millisecond),
            std::tie(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.Millisecond));
  EXPECT_EQ(DateOf(EncodeDateTime(p)), 36585);  // 2000-02-29 in days since 1899-12-30
}

class LogQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { LogQueue.Release(); LogQueue.Open(); }
  void TearDown() override { LogQueue.Release(); }
  std::string First() { auto l = LogQueue.LockList(); return l.Items().front()->Msg; }
};

TEST_F(LogQueueTest, ABurstOfSmallLinesKeepsEveryLine) {
  for (int i = 0; i < 20000; ++i) AddLog("line " + std::to_string(i));
  EXPECT_EQ(LogQueue.Count(), 20000u);
  EXPECT_EQ(First(), "line 0");
  EXPECT_EQ(LogQueue.TakeDropped(), 0u);
}

// Lines of 1 MiB against the 16 MiB bound: what waits, what the main loop
// holds, and which lines go.
TEST_F(LogQueueTest, TheBytesBoundDropsAndCountsTheOldest) {
  const std::string mib(1u << 20, 'x');
  for (int i = 0; i < 20; ++i) AddLog(std::to_string(i) + mib.substr(2));
  EXPECT_EQ(LogQueue.Count(), 16u);
  EXPECT_EQ(First().substr(0, 2), "4x");
  EXPECT_EQ(LogQueue.TakeDropped(), 4u);
  {
    // Taken out and not yet written: still counted.
    const TTakenLogLines taken = LogQueue.TakeAll();
    EXPECT_EQ(taken.Lines.size(), 16u);
    AddLog(mib);
    EXPECT_EQ(LogQueue.Count(), 1u);  // taken whole: nothing else waits
    AddLog(mib);
    EXPECT_EQ(LogQueue.Count(), 1u);
    EXPECT_EQ(LogQueue.TakeDropped(), 1u);
  }
  // Written: the room is back.
  for (int i = 0; i < 14; ++i) AddLog(mib);
  EXPECT_EQ(LogQueue.Count(), 15u);
  EXPECT_EQ(LogQueue.TakeDropped(), 0u);
}

TEST_F(LogQueueTest, ALineLargerThanTheBoundIsTakenWholeWhenNothingWaits) {
  const std::string big(TLogQueue::kMaxBytes + 10, 'b');
  AddLog("small");
  AddLog(big);  // the small line makes way
  EXPECT_EQ(LogQueue.Count(), 1u);
  EXPECT_EQ(First().size(), big.size());
  EXPECT_EQ(LogQueue.TakeDropped(), 1u);
  AddLog("after");  // the large line stays until the main loop takes it
  EXPECT_EQ(LogQueue.Count(), 1u);
  EXPECT_EQ(First().size(), big.size());
  EXPECT_EQ(LogQueue.TakeDropped(), 1u);
  LogQueue.TakeAll();
  AddLog("later");
  EXPECT_EQ(First(), "later");
}

// With a log file, the line of a 15 MiB block joins the lines waiting and
// in hand instead of pushing them out.
TEST_F(LogQueueTest, TheLineOfA15MiBBlockLeavesTheOtherLinesInPlace) {
  const std::string kib64(64u << 10, 'x');
  const TTakenLogLines inHand = [&] {
    for (int i = 0; i < 32; ++i) AddLog(kib64);
    return LogQueue.TakeAll();
  }();
  for (int i = 0; i < 64; ++i) AddLog(std::to_string(i) + kib64);
  const std::string block(15u << 20, '\x5A');
  AddLog(TrafficLine(Now(), " << inc_0", block, false, kLogFileLineCut));
  AddLog("after");
  EXPECT_EQ(LogQueue.TakeDropped(), 0u);
  EXPECT_EQ(LogQueue.Count(), 66u);
  EXPECT_EQ(First().substr(0, 2), "0x");
}

TEST_F(LogQueueTest, ReleasedQueueTakesNothing) {
  LogQueue.Release();
  AddLog("late");
  EXPECT_EQ(LogQueue.Count(), 0u);
}

namespace {

class TLoopThread : public TWorkerThread {
 public:
  TLoopThread() : TWorkerThread("loop") {}
  std::atomic<int> passes{0};

 protected:
  void Execute() override {
    while (!Terminated()) {
      ++passes;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

class TOnceThread : public TWorkerThread {
 public:
  explicit TOnceThread(std::atomic<bool>& gate, bool fail = false)
      : TWorkerThread("once"), gate_(gate), fail_(fail) {}
  std::string unhandled;

 protected:
  void Execute() override {
    while (!gate_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (fail_) throw std::runtime_error("boom");
  }
  void OnUnhandled(const std::string& what) noexcept override { unhandled = what; }

 private:
  std::atomic<bool>& gate_;
  bool fail_;
};

// Takes entries off its list as they come and waits on the list in between,
// with no time-out of its own.
class TListThread : public TWorkerThread {
 public:
  TListThread() : TWorkerThread("list") {}
  TThreadList<int> list;
  std::atomic<int> taken{0};
  std::atomic<int> waits{0};

 protected:
  void Execute() override {
    while (!Terminated()) {
      ++waits;
      list.WaitNotEmptyOr([this] { return Terminated(); });
      int v;
      while (list.PopFront(v)) ++taken;
    }
  }
  void WakeUp() noexcept override { list.WakeWaiters(); }
};

}  // namespace

TEST(WorkerThread, AThreadWaitingOnItsListWakesForAnEntryAndForTerminateOnly) {
  auto t = TWorkerThread::Make<TListThread>();
  ASSERT_TRUE(t->Start());
  t->list.Add(1);
  ASSERT_TRUE(WaitUntil([&] { return t->taken.load() == 1 && t->waits.load() == 2; }));
  // Idle: nothing wakes it, however long it waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(t->waits.load(), 2);
  t->Terminate();
  EXPECT_TRUE(t->WaitFor(10000));

  // A slot that goes tells its worker to end.
  auto u = TWorkerThread::Make<TListThread>();
  {
    TWorkerSlot slot;
    slot.Replace(u);
    ASSERT_TRUE(WaitUntil([&] { return u->waits.load() == 1; }));
  }
  EXPECT_TRUE(u->WaitFor(10000));
}

TEST(WorkerThread, CreatedSuspendedThenTerminatedOnRequest) {
  auto t = TWorkerThread::Make<TLoopThread>();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(t->passes.load(), 0);
  EXPECT_FALSE(t->Started());
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(WaitUntil([&] { return t->passes.load() > 0; }));
  EXPECT_FALSE(t->Finished());
  t->Terminate();
  EXPECT_TRUE(t->WaitFor(10000));
  EXPECT_TRUE(t->Finished());
}

TEST(WorkerThread, OwnerMayReleaseWhileTheThreadRunsAndTheThreadFreesItself) {
  std::atomic<bool> gate{false};
  auto t = TWorkerThread::Make<TOnceThread>(gate);
  std::weak_ptr<TOnceThread> watch = t;
  ASSERT_TRUE(t->Start());
  t.reset();                      // the owner lets go while the body still runs
  EXPECT_FALSE(watch.expired());  // the running body keeps its object
  gate = true;
  EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
}

TEST(WorkerThread, AnErrorEscapingTheBodyIsReportedAndEndsTheThread) {
  std::atomic<bool> gate{true};
  auto t = TWorkerThread::Make<TOnceThread>(gate, true);
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(t->WaitFor(10000));
  EXPECT_EQ(t->unhandled, "boom");
}

TEST(SyncQueue, PostedCallsRunOnTheServingThreadInOrder) {
  TSyncQueue q;
  std::vector<int> order;
  std::thread::id ranOn;
  std::thread poster([&] {
    q.Post([&] { order.push_back(1); ranOn = std::this_thread::get_id(); });
    q.Post([&] { order.push_back(2); q.Post([&] { order.push_back(3); }); });
  });
  poster.join();
  EXPECT_TRUE(q.CheckSynchronize(0));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));  // a call posted by a call waits for the next serve
  EXPECT_TRUE(q.CheckSynchronize(0));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SyncQueue, WaitsForACallToArriveAndGivesUpAfterTheTimeout) {
  TSyncQueue q;
  EXPECT_FALSE(q.CheckSynchronize(30));
  std::atomic<bool> ran{false};
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.Post([&] { ran = true; });
  });
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) served = q.CheckSynchronize(100);
  poster.join();
  EXPECT_TRUE(served);
  EXPECT_TRUE(ran);
}

TEST(SyncQueue, AWakeEndsTheWaitWithoutRunningAnythingAndIsTakenOnce) {
  TSyncQueue q;
  // A wake that comes first ends the next wait at once, and only that one.
  q.Wake();
  q.Wake();
  int64_t t0 = MonotonicMs();
  EXPECT_FALSE(q.CheckSynchronize(60000));
  EXPECT_LT(MonotonicMs() - t0, 30000);
  t0 = MonotonicMs();
  EXPECT_FALSE(q.CheckSynchronize(50));
  EXPECT_GE(MonotonicMs() - t0, 50);

  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.Wake();
  });
  t0 = MonotonicMs();
  EXPECT_FALSE(q.CheckSynchronize(60000));
  EXPECT_LT(MonotonicMs() - t0, 30000);
  waker.join();
}

TEST_F(LogQueueTest, AQueuedLineEndsTheMainLoopsWait) {
  std::thread producer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AddLog("line");
  });
  const int64_t t0 = MonotonicMs();
  // Posted calls may be served on the way (a timer of another test); the
  // wait ends when the line is queued, long before its time-out.
  while (LogQueue.Count() == 0 && MonotonicMs() - t0 < 30000) MainQueue().CheckSynchronize(60000);
  EXPECT_LT(MonotonicMs() - t0, 30000);
  producer.join();
}

TEST(SyncQueue, ACallThatThrowsKeepsTheRestQueued) {
  TSyncQueue q;
  int ran = 0;
  q.Post([] { throw std::runtime_error("x"); });
  q.Post([&] { ++ran; });
  EXPECT_THROW(q.CheckSynchronize(0), std::runtime_error);
  EXPECT_TRUE(q.CheckSynchronize(0));
  EXPECT_EQ(ran, 1);
}


TEST(Timer, PeriodicTimerFiresOnTheServingThreadUntilDisabled) {
  TSyncQueue q;
  TTimer timer(q);
  int fired = 0;
  std::thread::id firedOn;
  timer.SetInterval(10);
  timer.SetOnTimer([&] { ++fired; firedOn = std::this_thread::get_id(); });
  q.CheckSynchronize(30);
  EXPECT_EQ(fired, 0);  // created disabled
  timer.SetEnabled(true);
  ASSERT_TRUE(ServeUntil(q, [&] { return fired >= 3; }));
  EXPECT_EQ(firedOn, std::this_thread::get_id());
  timer.SetEnabled(false);
  const int before = fired;
  q.CheckSynchronize(50);
  EXPECT_EQ(fired, before);
}

TEST(Timer, OneShotUseFiresOncePerArmingAndArmingTwiceChangesNothing) {
  TSyncQueue q;
  TTimer timer(q);
  int fired = 0;
  timer.SetInterval(30);
  timer.SetOnTimer([&] { timer.SetEnabled(false); ++fired; });
  timer.SetEnabled(true);
  timer.SetEnabled(true);  // already armed
  ASSERT_TRUE(ServeUntil(q, [&] { return fired == 1; }));
  const int64_t until = MonotonicMs() + 120;
  while (MonotonicMs() < until) q.CheckSynchronize(20);
  EXPECT_EQ(fired, 1);
  timer.SetEnabled(true);  // re-arm
  ASSERT_TRUE(ServeUntil(q, [&] { return fired == 2; }));
}

// A handler that overran its period is next due one period after it ended:
// between two runs the serving thread has a whole period for everything
// else. Lower bounds only, so a loaded host cannot fail it.
TEST(Timer, AHandlerThatOverranIsNotRunBackToBack) {
  TSyncQueue q;
  TTimer slow(q);
  std::vector<std::pair<int64_t, int64_t>> runs;  // start, end
  slow.SetInterval(40);
  slow.SetOnTimer([&] {
    const int64_t start = MonotonicMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(90));
    runs.emplace_back(start, MonotonicMs());
  });
  slow.SetEnabled(true);
  ASSERT_TRUE(ServeUntil(q, [&] { return runs.size() >= 4; }));
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i].first - runs[i - 1].second, 39) << "run " << i;
}

TEST(Timer, ADestroyedTimerNeverFires) {
  TSyncQueue q;
  int fired = 0;
  {
    TTimer timer(q);
    timer.SetInterval(5);
    timer.SetOnTimer([&] { ++fired; });
    timer.SetEnabled(true);
  }
  const int64_t until = MonotonicMs() + 60;
  while (MonotonicMs() < until) q.CheckSynchronize(10);
  EXPECT_EQ(fired, 0);
}

TEST(Timer, AThrowingHandlerLosesNeitherOtherTimersNorCalls) {
  TSyncQueue q;
  TTimer bad(q), good(q);
  int goodFired = 0, callRan = 0;
  bad.SetInterval(10);
  bad.SetOnTimer([] { throw std::runtime_error("handler"); });
  good.SetInterval(10);
  good.SetOnTimer([&] { ++goodFired; });
  bad.SetEnabled(true);
  good.SetEnabled(true);
  q.Post([&] { ++callRan; });
  const int64_t until = MonotonicMs() + 10000;
  int thrown = 0;
  while ((goodFired < 2 || callRan < 1) && MonotonicMs() < until) {
    try {
      q.CheckSynchronize(20);
    } catch (const std::runtime_error&) {
      ++thrown;
    }
  }
  EXPECT_GE(goodFired, 2);
  EXPECT_EQ(callRan, 1);
  EXPECT_GE(thrown, 1);
  EXPECT_TRUE(good.Enabled());
}

TEST(ConfigRecord, DefaultsOfANewRecord) {
  TConfigData c;
  InitConfigData(c);
  EXPECT_EQ(c.IpAddr, "127.0.0.1");
  EXPECT_EQ(c.IpPort, 12345);
  EXPECT_EQ(c.BindPort, 11111);
  EXPECT_EQ(c.McastIp, "224.0.0.1");
  EXPECT_FALSE(c.bIpServer);
  EXPECT_TRUE(c.Duplex);
  EXPECT_TRUE(c.IpcId.empty());
  EXPECT_EQ(c.iIpcTime, 5);
  EXPECT_EQ(c.iMonTimeout, 5);
  EXPECT_EQ(c.RcvTimeOut, 1000);
  EXPECT_EQ(c.HttpServer.HttpUploadFiles, 1000);
  EXPECT_EQ(c.HttpServer.HttpUploadSize, 10);
  EXPECT_FALSE(c.HttpServer.HttpUploadAct);
  EXPECT_FALSE(c.bLogHex);
  EXPECT_EQ(c.HttpClient.HttpClientGetFreq, 0);
  EXPECT_EQ(c.HttpClient.HttpClientMethod, httpGet);
  // Copies share the one serial port object.
  TConfigData copy = c;
  copy.Serial->Device = "/dev/ttyS1";
  EXPECT_EQ(c.Serial->Device, "/dev/ttyS1");
}
