// The receive path: counting, traffic lines, data processors and the fan-out
// into the sender queues, with real plug-in libraries.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/datadefs_common.h"
#include "relay/receive_path.h"
#include "support/temp_dir.h"
#include "test_relay_support.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

// The global lists and counters as the application sets them up, with
// `senders` sender entries of their own.
class ReceivePath : public ::testing::Test {
 protected:
  // Each test starts with an empty log queue and zeroed process-wide receive counters, which every
  // DataReceived call in the test adds to.
  void SetUp() override {
    ResetLogQueue();
    RecvMsgCnt = RecvMsgData = 0;
  }
  // The sender entries, with any processor library they loaded, are released after each test.
  void TearDown() override {
    LogQueue.Clear();
    senders.clear();
  }

  // Each sender has its own queue. procFn and param choose that sender's output processor, whose
  // lines log as dpo_0. The returned reference stays valid as the vector grows, because each entry
  // is a separate heap object.
  TSenderEntry& AddSender(const std::string& procFn = "", const std::string& param = "") {
    auto e = std::make_unique<TSenderEntry>();
    InitConfigData(e->Config);
    e->Config.ProcFn = procFn;
    e->Config.ProcParam = param;
    e->Queue = std::make_shared<TIpDataList>();
    senders.push_back(std::move(e));
    return *senders.back();
  }

  // logHex makes traffic lines show bytes as hex. logDpi makes the input processor log its output
  // bytes instead of "end: ok", as the table's third and fourth rows show.
  std::shared_ptr<TReceiveState> Receiver(const std::string& procFn = "", const std::string& param = "",
                                          bool logHex = true, bool logDpi = false) {
    TConfigData c;
    InitConfigData(c);
    c.ProcFn = procFn;
    c.ProcParam = param;
    c.bLogHex = logHex;
    c.bLogDpi = logDpi;
    return std::make_shared<TReceiveState>(0, c, senders);
  }

  // The queued lines without their leading "hh:nn:ss,zzz" time, checked on the way.
  std::vector<std::string> TakeLines() {
    std::vector<std::string> out;
    PLogData l;
    while (LogQueue.PopFront(l)) {
      EXPECT_TRUE(StartsWithTrafficTime(l->Msg)) << l->Msg;
      // The time is exactly 12 characters; for example "07:08:09,010" is 12.
      out.push_back(l->Msg.substr(12));
    }
    return out;
  }

  // Reads the queue under its lock without popping, so a test can inspect it more than once.
  static std::vector<std::string> Blocks(TSenderEntry& e) {
    std::vector<std::string> out;
    auto locked = e.Queue->LockList();
    for (auto& b : locked.Items()) out.push_back(b->Data);
    return out;
  }

  std::vector<PSenderEntry> senders;
};

TEST_F(ReceivePath, EmptyBlockIsIgnored) {
  AddSender();
  auto r = Receiver();
  // The length decides: a zero length is dropped even with a non-empty pointer, and nothing is
  // counted, logged or queued.
  r->DataReceived("x", 0);
  EXPECT_EQ(RecvMsgCnt, 0);
  EXPECT_EQ(r->MsgCnt, 0);
  EXPECT_TRUE(TakeLines().empty());
  EXPECT_EQ(senders[0]->Queue->Count(), 0u);
}

TEST_F(ReceivePath, CountsLogsAndCopiesToEverySenderInOrder) {
  for (int i = 0; i < 3; ++i) AddSender();
  auto r = Receiver();
  r->DataReceived("abc", 3);
  r->DataReceived(std::string("\x01\xff", 2).data(), 2);

  EXPECT_EQ(TakeLines(), (std::vector<std::string>{" << inc_0 [3] : 616263", " << inc_0 [2] : 01FF"}));
  EXPECT_EQ(RecvMsgCnt, 2);
  // 3 bytes of "abc" plus 2 bytes of "\x01\xff" give 5.
  EXPECT_EQ(RecvMsgData, 5);
  EXPECT_EQ(r->MsgCnt, 2);
  EXPECT_EQ(r->MsgData, 5);
  for (auto& e : senders) EXPECT_EQ(Blocks(*e), (std::vector<std::string>{"abc", std::string("\x01\xff", 2)}));
}

TEST_F(ReceivePath, RawTrafficLineWithoutHex) {
  AddSender();
  auto r = Receiver("", "", false);
  // Without hex, the bytes, tab and control byte included, go into the line unchanged.
  const std::string data("a\tb\x01", 4);
  r->DataReceived(data.data(), 4);
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{" << inc_0 [4] : " + data}));
}

// Without a log file a large block's lines, its input processor's output
// among them, are built only as far as the console shows them; the block
// itself reaches the sender whole.
TEST_F(ReceivePath, WithoutALogFileTheLinesOfALargeBlockStopAtTheConsolesWidth) {
  AddSender();
  auto r = Receiver(PluginPath("dp_transform"), "", true, true);
  // LogAct is process-wide, so it is restored before any assertion can end the test.
  const bool saved = LogAct;
  LogAct = false;
  r->DataReceived(std::string(1u << 20, 'z'));
  LogAct = saved;
  // Without the 12 bytes of time: 51 bytes in all.
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{" << inc_0 [1048576] : 7A7A7A7A7A7A7A7A7",
                                                   " :: dpi_0 start", " :: dpi_0 [1048576] : 5A5A5A5A5A5A5A5A5"}));
  // dp_transform uppercases, so 'z' (7A) becomes 'Z' (5A). The sender gets the whole 1 MiB
  // uppercased block, even though the lines are cut short.
  EXPECT_EQ(Blocks(*senders[0]), (std::vector<std::string>{std::string(1u << 20, 'Z')}));
}

// With no senders the input processor still runs and logs, and the block is counted, but there is
// nowhere to queue it.
TEST_F(ReceivePath, NoSendersStillCountsAndProcesses) {
  auto r = Receiver(PluginPath("dp_transform"));
  r->DataReceived("ab", 2);
  EXPECT_EQ(r->MsgCnt, 1);
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{" << inc_0 [2] : 6162", " :: dpi_0 start", " :: dpi_0 end: ok"}));
}

struct TInputCase {
  const char* plugin;
  const char* param;
  bool logDpi;
  std::vector<std::string> lines;  // after the " << inc_0" line
  std::string queued;              // what each sender receives ("": nothing)
};

class InputStep : public ReceivePath, public ::testing::WithParamInterface<TInputCase> {};

TEST_P(InputStep, ResultTable) {
  const TInputCase& c = GetParam();
  AddSender();
  AddSender();
  auto r = Receiver(PluginPath(c.plugin), c.param, true, c.logDpi);
  r->DataReceived("abc", 3);
  auto lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), " << inc_0 [3] : 616263");
  lines.erase(lines.begin());
  EXPECT_EQ(lines, c.lines);
  // An emptied block has nothing to send and is not queued.
  const std::vector<std::string> queued = c.queued.empty() ? std::vector<std::string>{} : std::vector{c.queued};
  for (auto& e : senders) EXPECT_EQ(Blocks(*e), queued);
  // MsgData counts the received length, whatever the processor did.
  EXPECT_EQ(r->MsgData, 3);  // the received length, whatever the processor did
}

// When the processor fails (dp_error returns 5, dp_noexport gives -1), the original "abc" is still
// forwarded. Only an emptied block is held back.
INSTANTIATE_TEST_SUITE_P(
    Table, InputStep,
    ::testing::Values(
        TInputCase{"dp_error", "", false, {" :: dpi_0 start", " :: dpi_0 error: 5"}, "abc"},
        TInputCase{"dp_nodata", "", false, {" :: dpi_0 start", " :: dpi_0 end: no_data"}, ""},
        TInputCase{"dp_transform", "", false, {" :: dpi_0 start", " :: dpi_0 end: ok"}, "ABC"},
        TInputCase{"dp_transform", "", true, {" :: dpi_0 start", " :: dpi_0 [3] : 414243"}, "ABC"},
        TInputCase{"dp_noexport", "", false, {" :: dpi_0 start", " :: dpi_0 error: -1"}, "abc"}));

// Output processors run per sender on that sender's own copy. With param "1:", sender 0 turns "ab"
// into "1:AB". dp_nodata leaves sender 2 with nothing. Senders 1 and 3 still get the original
// "ab".
TEST_F(ReceivePath, OutputStepChangesOnlyItsOwnSendersCopy) {
  AddSender(PluginPath("dp_transform"), "1:");
  AddSender();
  AddSender(PluginPath("dp_nodata"));
  AddSender();
  auto r = Receiver();
  r->DataReceived("ab", 2);
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{" << inc_0 [2] : 6162", " :: dpo_0 start", " :: dpo_0 end: ok",
                                                   " :: dpo_0 start", " :: dpo_0 end: no_data"}));
  EXPECT_EQ(Blocks(*senders[0]), std::vector<std::string>{"1:AB"});
  EXPECT_EQ(Blocks(*senders[1]), std::vector<std::string>{"ab"});
  EXPECT_TRUE(Blocks(*senders[2]).empty());
  EXPECT_EQ(Blocks(*senders[3]), std::vector<std::string>{"ab"});
}

// The input step empties the block, so sender 0's output processor logs error -1 and nothing is
// queued.
TEST_F(ReceivePath, EmptiedBlockMakesOutputProcessorRefuse) {
  AddSender(PluginPath("dp_transform"));
  auto r = Receiver(PluginPath("dp_nodata"));
  r->DataReceived("ab", 2);
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{" << inc_0 [2] : 6162", " :: dpi_0 start", " :: dpi_0 end: no_data",
                                                   " :: dpo_0 start", " :: dpo_0 error: -1"}));
  EXPECT_TRUE(Blocks(*senders[0]).empty());
}

// Neither a file that is not a library nor a missing path adds any dpi or dpo line. Blocks pass
// through unchanged, and the sender's library stays unloaded.
TEST_F(ReceivePath, UnloadableOrMissingProcessorIsSilent) {
  tarvex::test::TTempDir dir;
  AddSender(dir.WriteFile("bad.so", "not a library"));
  auto r = Receiver(dir.Path() + "/missing.so");
  for (int i = 0; i < 2; ++i) r->DataReceived("ab", 2);
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{" << inc_0 [2] : 6162", " << inc_0 [2] : 6162"}));
  EXPECT_EQ(Blocks(*senders[0]), (std::vector<std::string>{"ab", "ab"}));
  EXPECT_FALSE(senders[0]->ProcLib.Loaded());
}

// Blocks 0 to 149 go into one queue that keeps 101. The oldest 49 (0 to 48) are dropped, so "49"
// is first and "149" is last.
TEST_F(ReceivePath, FullQueueDropsTheOldest) {
  AddSender();
  auto r = Receiver();
  for (int i = 0; i < 150; ++i) {
    const std::string b = std::to_string(i);
    r->DataReceived(b.data(), static_cast<int32_t>(b.size()));
  }
  const auto blocks = Blocks(*senders[0]);
  ASSERT_EQ(blocks.size(), 101u);
  EXPECT_EQ(blocks.front(), "49");
  EXPECT_EQ(blocks.back(), "149");
}

// After Shut, DataReceived does nothing: the count stays 1, and only the transformed "A" from
// before is queued.
TEST_F(ReceivePath, NothingIsHandledAfterShut) {
  AddSender();
  auto r = Receiver(PluginPath("dp_transform"));
  r->DataReceived("a", 1);
  r->Shut();
  r->DataReceived("b", 1);
  EXPECT_EQ(r->MsgCnt, 1);
  EXPECT_EQ(Blocks(*senders[0]), std::vector<std::string>{"A"});
}

// Several delivering threads at once, as a TCP server's client threads are:
// every block is counted once and each thread's blocks keep their order.
TEST_F(ReceivePath, ConcurrentDeliveries) {
  AddSender();
  auto r = Receiver();
  constexpr int kThreads = 4, kBlocks = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&r, t] {
      for (int i = 0; i < kBlocks; ++i) {
        const std::string b = std::to_string(t) + ":" + std::to_string(i);
        r->DataReceived(b.data(), static_cast<int32_t>(b.size()));
      }
    });
  for (auto& t : threads) t.join();
  {
    // The counters are read under GlobalLock, the lock the receive path is expected to update them
    // under.
    std::lock_guard<std::mutex> g(GlobalLock);
    EXPECT_EQ(r->MsgCnt, kThreads * kBlocks);
    EXPECT_EQ(RecvMsgCnt, kThreads * kBlocks);
  }
  // Each block is "t:i". b[0] - '0' gives the thread index, which works because kThreads is below
  // 10. next[t] checks that each thread's blocks arrive in rising order.
  std::vector<int> next(kThreads, 0);
  for (const auto& b : Blocks(*senders[0])) {
    const int t = b[0] - '0';
    EXPECT_EQ(b.substr(2), std::to_string(next[t]++));
  }
  // All 25 blocks of each thread arrived, so none was lost or repeated.
  for (int n : next) EXPECT_EQ(n, kBlocks);
}

}  // namespace
