// The IPC endpoints in one process on the real IPC library: the string
// callback and its bound, one poll's worth of messages, the status lines of
// a library that lacks functions, and a sender and a receiver talking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/datadefs_common.h"
#include "common/ipc_binding.h"
#include "common/string_util.h"
#include "common/sync_queue.h"
#include "relay/cl_listener.h"
#include "relay/cl_sender.h"
#include "relay/ipc_endpoint.h"
#include "relay/ipc_listener_thread.h"
#include "support/wait.h"
#include "test_relay_support.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

class IpcEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogQueue();
    IpcMsgList.Open();
    IpcMsgList.Clear();
    ASSERT_TRUE(LoadIpcLibrary(std::string(TARVEX_BIN_DIR) + "/libkestrin.so"));
  }
  void TearDown() override {
    EXPECT_TRUE(TWorkerThread::WaitForAll(15000));
    // Calls the ended threads left for the main thread.
    MainQueue().CheckSynchronize(0);
    IpcMsgList.Clear();
    LogQueue.Clear();
    UnloadIpcLibrary();
  }

  static std::vector<std::string> Lines() {
    std::vector<std::string> out;
    PLogData l;
    while (LogQueue.PopFront(l)) out.push_back(l->Msg);
    return out;
  }

  static std::vector<std::string> WaitingMessages() {
    std::vector<std::string> out;
    auto locked = IpcMsgList.LockList();
    for (auto& m : locked.Items()) out.push_back(m->Msg);
    return out;
  }

  static TConfigData IpcConfig(const std::string& id) {
    TConfigData c = RelayConfig(protIpc, true, 0);
    c.IpcId = id;
    c.iIpcTime = 1;
    return c;
  }

  static std::string UniqueId() {
    static int n = 0;
    return "relay-test-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }

  // Serves the main queue (the IPC polls run there) until cond holds.
  static bool ServeUntil(const std::function<bool()>& cond, int timeoutMs = 10000) {
    return WaitUntil(
        [&] {
          MainQueue().CheckSynchronize(5);
          return cond();
        },
        timeoutMs);
  }
};

TEST_F(IpcEndpoints, TheStringCallbackDecodesHexAndRejectsTheRest) {
  struct Case {
    const char* text;
    std::vector<std::string> stored;
    bool rejected;
  } cases[] = {
      {"0A0B0", {"\x0A\x0B"}, false},  // an odd last digit is ignored
      {"a1ff", {"\xA1\xFF"}, false},   // either case
      {"00", {std::string(1, '\0')}, false},
      {"", {}, false},
      {nullptr, {}, false},
      {"4G41", {}, true},  // not hex: dropped whole, nothing unwinds
      {"41 2", {}, true},
  };
  for (const Case& c : cases) {
    IpcMsgList.Clear();
    LogQueue.Clear();
    OnIpcMsg(c.text);
    EXPECT_EQ(WaitingMessages(), c.stored) << (c.text ? c.text : "(nil)");
    EXPECT_EQ(LogHasLine("IPC-Receiver: message is not hex text, dropped"), c.rejected)
        << (c.text ? c.text : "(nil)");
  }
}

TEST_F(IpcEndpoints, OnePollOf150MessagesLeavesTheNewest101) {
  // A library whose poll hands over 150 messages at once.
  Ipc.IpcExecOnMsg = [](void*, int32_t, int32_t, TCallbackString onString, TCallbackInt32, TCallbackXY,
                        TCallbackInts, TCallbackIntStr) -> int32_t {
    for (int i = 0; i < 150; ++i) onString(BytesToHex(std::string(1, static_cast<char>(i))).c_str());
    return 0;
  };
  auto slot = std::make_shared<TIpcServerSlot>();
  int dummy = 0;
  slot->Handle = &dummy;
  std::vector<std::string> handedOn;
  auto thread = TWorkerThread::Make<TIpcListenerThread>(
      4, IpcConfig("x"), IpcMsgList, slot, [&](const TIpData* d) { handedOn.push_back(d->Data); });
  thread->PollIpc();
  const auto waiting = WaitingMessages();
  ASSERT_EQ(waiting.size(), 101u);
  EXPECT_EQ(waiting.front(), std::string(1, static_cast<char>(49)));
  EXPECT_EQ(waiting.back(), std::string(1, static_cast<char>(149)));
  thread->DrainMessages();
  EXPECT_EQ(handedOn, waiting);
  EXPECT_EQ(IpcMsgList.Count(), 0u);

  // A failing poll says so; a freed server is not polled at all.
  Ipc.IpcExecOnMsg = [](void*, int32_t, int32_t, TCallbackString, TCallbackInt32, TCallbackXY, TCallbackInts,
                        TCallbackIntStr) -> int32_t { return 3; };
  thread->PollIpc();
  EXPECT_EQ(Lines(), std::vector<std::string>{"IPC-Receiver_4: OnMsg failed"});
  slot->Handle = nullptr;
  thread->PollIpc();
  EXPECT_TRUE(Lines().empty());
}

TEST_F(IpcEndpoints, AMissingLibraryFunctionGivesItsLine) {
  struct Case {
    const char* what;
    void (*unresolve)();
    bool sender;
    std::vector<std::string> lines;  // after creating and opening once
  } cases[] = {
      {"no create-server", [] { Ipc.IpcCreateServer = nullptr; }, false,
       {"IPC-Receiver_0: IpcCreateServer not found"}},
      {"no start-server", [] { Ipc.IpcStartServer = nullptr; }, false,
       {"IPC-Receiver_0: IpcStartServer not found", "IPC-Receiver_0: disconnected"}},
      {"no create-client", [] { Ipc.IpcCreateClient = nullptr; }, true,
       {"IPC-Sender_0: IpcCreateClient not found", "IPC-Sender_0: IpcCreateClient not found",
        "IPC-Sender_0: not created"}},
      {"no start-client", [] { Ipc.IpcStartClient = nullptr; }, true, {"IPC-Sender_0: not initialized"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(LoadIpcLibrary(std::string(TARVEX_BIN_DIR) + "/libkestrin.so"));
    c.unresolve();
    LogQueue.Clear();
    const TConfigData config = IpcConfig(UniqueId());
    if (c.sender) {
      auto s = TProxySender::Create(0, config, std::make_shared<TIpDataList>(), ReturnList);
      s->Open();
    } else {
      std::vector<PSenderEntry> senders;
      auto r = TProxyListener::Create(0, config, senders, ReturnList, IpcMsgList);
      r->Open();
      r->Close();
    }
    EXPECT_EQ(Lines(), c.lines) << c.what;
  }
}

TEST_F(IpcEndpoints, ASecondServerUnderTheSameIdFailsForGood) {
  std::vector<PSenderEntry> senders;
  const TConfigData config = IpcConfig(UniqueId());
  auto first = TProxyListener::Create(0, config, senders, ReturnList, IpcMsgList);
  auto second = TProxyListener::Create(1, config, senders, ReturnList, IpcMsgList);
  first->Open();
  second->Open();
  second->Open();  // nothing leads out of "no server": no line, no attempt
  EXPECT_EQ(Lines(), (std::vector<std::string>{"IPC-Receiver_0: connected",
                                               "IPC-Receiver_1: start failed: 5",
                                               "IPC-Receiver_1: disconnected"}));
  EXPECT_TRUE(first->IsActive());
  EXPECT_FALSE(second->IsActive());
  first->Close();
  second->Close();
  EXPECT_EQ(Lines(), std::vector<std::string>{"IPC-Receiver_0: disconnected"});
}

// A sender's block crosses to a receiver in the same process and enters the
// receive path; a block with a zero byte arrives cut at it.
TEST_F(IpcEndpoints, ASendersBlockReachesTheReceivePath) {
  const TConfigData config = IpcConfig(UniqueId());
  auto queue = std::make_shared<TIpDataList>();
  std::vector<PSenderEntry> senders;
  auto out = std::make_unique<TSenderEntry>();
  out->Config = RelayConfig(protUdp, false, 9);
  out->Queue = std::make_shared<TIpDataList>();
  PIpDataList relayed = out->Queue;
  senders.push_back(std::move(out));

  auto receiver = TProxyListener::Create(0, config, senders, ReturnList, IpcMsgList);
  receiver->Open();
  auto sender = TProxySender::Create(0, config, queue, ReturnList);
  sender->Open();
  ASSERT_TRUE(LogHasLine("IPC-Sender_0: connected"));
  {
    std::lock_guard<std::mutex> g(GlobalLock);
    const std::string withZero("ab\0cd", 5);
    queue->AddBounded(NewIpData("hello", 5, Now()), kSenderQueueBound);
    queue->AddBounded(NewIpData(withZero.data(), withZero.size(), Now()), kSenderQueueBound);
  }
  ASSERT_TRUE(ServeUntil([&] { return relayed->Count() == 2; })) << relayed->Count();
  PIpData b;
  ASSERT_TRUE(relayed->PopFront(b));
  EXPECT_EQ(b->Data, "hello");
  ASSERT_TRUE(relayed->PopFront(b));
  EXPECT_EQ(b->Data, "ab");
  EXPECT_TRUE(LogHasLine(" >> out_0 [5] : 68656C6C6F"));
  EXPECT_TRUE(LogHasLine(" << inc_0 [2] : 6162"));
  sender.reset();
  receiver->Close();
}

}  // namespace
