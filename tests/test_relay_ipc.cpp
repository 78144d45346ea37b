// The IPC endpoints in one process on the real IPC library: the string
// callback and its bound, each message staying with the server that took
// it, the status lines of a library that lacks functions, a receiver whose
// start failed trying again, a sender and a receiver talking, and a sender
// whose server does not keep up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/datadefs_common.h"
#include "common/datetime.h"
#include "common/ipc_binding.h"
#include "common/string_util.h"
#include "common/sync_queue.h"
#include "relay/cl_listener.h"
#include "relay/cl_sender.h"
#include "relay/ipc_endpoint.h"
#include "relay/ipc_listener_thread.h"
#include "relay/sender_queue.h"
#include "relay/sender_state.h"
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

  // The waiting messages of server (of every server when nullptr).
  static std::vector<std::string> WaitingMessages(const void* server = nullptr) {
    std::vector<std::string> out;
    auto locked = IpcMsgList.LockList();
    for (auto& m : locked.Items())
      if (!server || m->Server == server) out.push_back(m->Msg);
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
  int server = 0;
  for (const Case& c : cases) {
    IpcMsgList.Clear();
    LogQueue.Clear();
    OnIpcMsgExt(&server, c.text);
    EXPECT_EQ(WaitingMessages(&server), c.stored) << (c.text ? c.text : "(nil)");
    EXPECT_EQ(WaitingMessages().size(), c.stored.size());
    EXPECT_EQ(LogHasLine("IPC-Receiver: message is not hex text, dropped"), c.rejected)
        << (c.text ? c.text : "(nil)");
  }
}

// A stand-in server handle: its poll hands over Count messages, each its
// Mark followed by its number.
struct TServerStub {
  int Count = 0;
  char Mark = 0;
};

int32_t StubPoll(void* server, int32_t, int32_t, TCallbackStringExt onString, TCallbackInt32Ext, TCallbackXYExt,
                 TCallbackIntsExt, TCallbackIntStrExt) {
  const auto* stub = static_cast<const TServerStub*>(server);
  for (int i = 0; i < stub->Count; ++i)
    onString(server, BytesToHex(std::string{stub->Mark, static_cast<char>(i)}).c_str());
  return 0;
}

// Two receivers' threads: each poll of 150 keeps the newest 101 of that
// server, and each thread hands on its own server's messages only.
TEST_F(IpcEndpoints, EachThreadHandsOnTheMessagesOfItsOwnServer) {
  Ipc.IpcExecOnMsgExt = StubPoll;
  IpcMsgList.TakeDropped();
  TServerStub a{150, 'a'}, b{3, 'b'};
  auto slotA = std::make_shared<TIpcServerSlot>(), slotB = std::make_shared<TIpcServerSlot>();
  slotA->Handle = &a;
  slotB->Handle = &b;
  std::vector<std::string> fromA, fromB;
  auto threadA = TWorkerThread::Make<TIpcListenerThread>(
      4, IpcConfig("x"), IpcMsgList, slotA, [&](const TIpData* d) { fromA.push_back(d->Data); });
  auto threadB = TWorkerThread::Make<TIpcListenerThread>(
      5, IpcConfig("y"), IpcMsgList, slotB, [&](const TIpData* d) { fromB.push_back(d->Data); });
  threadB->PollIpc();
  threadA->PollIpc();
  threadB->PollIpc();  // B's second poll drops nothing of A's
  const auto waitingA = WaitingMessages(&a);
  ASSERT_EQ(waitingA.size(), 101u);
  EXPECT_EQ(waitingA.front(), std::string({'a', 49}));
  EXPECT_EQ(waitingA.back(), std::string({'a', static_cast<char>(149)}));
  const auto waitingB = WaitingMessages(&b);
  EXPECT_EQ(waitingB.size(), 6u);
  EXPECT_EQ(IpcMsgList.TakeDropped(), 49u);  // counted for the main loop's report

  threadB->DrainMessages();
  EXPECT_EQ(fromB, waitingB);
  EXPECT_TRUE(fromA.empty());
  EXPECT_EQ(WaitingMessages(), waitingA);
  threadA->DrainMessages();
  EXPECT_EQ(fromA, waitingA);
  EXPECT_EQ(IpcMsgList.Count(), 0u);

  // What a closed receiver's server took and nobody handed on goes with it.
  threadA->PollIpc();
  threadB->PollIpc();
  DropIpcMsgs(IpcMsgList, &a);
  EXPECT_EQ(WaitingMessages(), WaitingMessages(&b));
  EXPECT_EQ(WaitingMessages(&b).size(), 3u);

  // A failing poll says so; a freed server is not polled at all.
  Ipc.IpcExecOnMsgExt = [](void*, int32_t, int32_t, TCallbackStringExt, TCallbackInt32Ext, TCallbackXYExt,
                           TCallbackIntsExt, TCallbackIntStrExt) -> int32_t { return 3; };
  threadA->PollIpc();
  EXPECT_EQ(Lines(), std::vector<std::string>{"IPC-Receiver_4: OnMsg failed"});
  slotA->Handle = nullptr;
  threadA->PollIpc();
  EXPECT_TRUE(Lines().empty());
}

TEST_F(IpcEndpoints, AMissingLibraryFunctionGivesItsLine) {
  struct Case {
    const char* what;
    void (*unresolve)();
    bool sender;
    // After creating and opening twice; ID stands for the endpoint's IpcId.
    std::vector<std::string> lines;
  } cases[] = {
      {"no create-server", [] { Ipc.IpcCreateServer = nullptr; }, false,
       {"IPC-Receiver_0: IpcCreateServer not found"}},
      {"no start-server", [] { Ipc.IpcStartServer = nullptr; }, false,
       {"IPC-Receiver_0: IpcStartServer not found",
        "RECEIVER_0: start IPC server ID: IpcStartServer not found; stays closed", "IPC-Receiver_0: disconnected"}},
      {"no create-client", [] { Ipc.IpcCreateClient = nullptr; }, true,
       {"IPC-Sender_0: IpcCreateClient not found", "IPC-Sender_0: not created",
        "SENDER_0: start IPC client to ID: IpcCreateClient not found; stays closed"}},
      {"no start-client", [] { Ipc.IpcStartClient = nullptr; }, true,
       {"IPC-Sender_0: not initialized", "SENDER_0: start IPC client to ID: IpcStartClient not found; stays closed"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(LoadIpcLibrary(std::string(TARVEX_BIN_DIR) + "/libkestrin.so"));
    c.unresolve();
    LogQueue.Clear();
    const TConfigData config = IpcConfig(UniqueId());
    if (c.sender) {
      auto s = TProxySender::Create(0, config, std::make_shared<TIpDataList>(), ReturnList);
      s->Open();
      s->Open();
    } else {
      std::vector<PSenderEntry> senders;
      auto r = TProxyListener::Create(0, config, senders, ReturnList, IpcMsgList);
      r->Open();
      r->Open();
      r->Close();
    }
    std::vector<std::string> expected = c.lines;
    for (std::string& l : expected)
      if (const size_t at = l.find(" ID: "); at != std::string::npos) l.replace(at + 1, 2, config.IpcId);
    EXPECT_EQ(Lines(), expected) << c.what;
  }
}

// A receiver whose start failed tries again with a new server on each
// Open until the ID is free; the failure is told once, the opening once.
TEST_F(IpcEndpoints, AReceiverWhoseStartFailedTriesAgain) {
  std::vector<PSenderEntry> senders;
  const TConfigData config = IpcConfig(UniqueId());
  auto first = TProxyListener::Create(0, config, senders, ReturnList, IpcMsgList);
  auto second = TProxyListener::Create(1, config, senders, ReturnList, IpcMsgList);
  first->Open();
  second->Open();
  second->Open();  // tried again with a new server, told once
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "IPC-Receiver_0: connected", "IPC-Receiver_1: start failed: 5",
                         "RECEIVER_1: start IPC server " + config.IpcId + ": another server holds the ID; stays closed",
                         "IPC-Receiver_1: disconnected"}));
  EXPECT_TRUE(first->IsActive());
  EXPECT_FALSE(second->IsActive());
  first->Close();
  second->Open();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"IPC-Receiver_0: disconnected", "IPC-Receiver_1: connected",
                                               "RECEIVER_1: opened after all"}));
  EXPECT_TRUE(second->IsActive());
  second->Open();  // started: nothing more
  second->Close();
  second->Open();  // closed: nothing
  EXPECT_EQ(Lines(), std::vector<std::string>{"IPC-Receiver_1: disconnected"});
}

// A sender's block crosses to a receiver in the same process and enters the
// receive path whole, zero bytes included. A library that only sends text
// gets no block holding a zero byte, and the sender says so instead of
// logging it as sent.
TEST_F(IpcEndpoints, ASendersBlockReachesTheReceivePath) {
  const std::string withZero("ab\0cd", 5);
  struct Case {
    bool byteSend;
    std::vector<std::string> arrived;
  } cases[] = {
      {true, {"hello", withZero, "end"}},
      {false, {"hello", "end"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(LoadIpcLibrary(std::string(TARVEX_BIN_DIR) + "/libkestrin.so"));
    if (!c.byteSend) Ipc.IpcSendBytesMsg = nullptr;
    LogQueue.Clear();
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
      for (const std::string& block : {std::string("hello"), withZero, std::string("end")})
        QueueBlock(*queue, NewIpData(block.data(), block.size(), Now()));
    }
    ASSERT_TRUE(ServeUntil([&] { return relayed->Count() == c.arrived.size(); })) << relayed->Count();
    std::vector<std::string> arrived;
    PIpData b;
    while (relayed->PopFront(b)) arrived.push_back(b->Data);
    EXPECT_EQ(arrived, c.arrived);
    EXPECT_TRUE(LogHasLine(" >> out_0 [5] : 68656C6C6F"));
    EXPECT_EQ(LogHasLine(" >> out_0 [5] : 6162006364"), c.byteSend);
    EXPECT_EQ(LogHasLine(" << inc_0 [5] : 6162006364"), c.byteSend);
    EXPECT_EQ(LogHasLine("IPC-Sender_0: block holds a zero byte, not sent"), !c.byteSend);
    sender.reset();
    receiver->Close();
    // The next case rebinds the library: no thread of this one may still read it.
    ASSERT_TRUE(TWorkerThread::WaitForAll(15000));
  }
}

// The messages that a poll of the test's own server handed over, decoded.
std::vector<std::string> gPolled;
void OnPolled(const char* hex) {
  std::string bytes;
  if (hex && HexToBytes(hex, bytes)) gPolled.push_back(bytes.substr(0, 8));
}

// A server that stops polling fills: its sender keeps its connection and
// the block, is slow, and says so once; once the server polls again every
// block arrives, in the order taken, and one line says the server keeps up.
TEST_F(IpcEndpoints, ASenderWhoseServerDoesNotKeepUpWaitsOnItsConnection) {
  const TConfigData config = IpcConfig(UniqueId());
  void* server = nullptr;
  ASSERT_EQ(Ipc.IpcCreateServer(&server), 0);
  ASSERT_EQ(Ipc.IpcStartServer(server, config.IpcId.c_str()), 0);
  auto queue = std::make_shared<TIpDataList>();
  auto sender = TProxySender::Create(0, config, queue, ReturnList);
  sender->Open();
  const auto state = [&] {
    std::lock_guard<std::mutex> g(GlobalLock);
    return sender->State();
  };
  std::vector<std::string> lines;
  const auto count = [&](const std::string& text) {
    PLogData l;
    while (LogQueue.PopFront(l)) lines.push_back(l->Msg.substr(0, 120));
    return std::count(lines.begin(), lines.end(), text);
  };
  ASSERT_EQ(count("IPC-Sender_0: connected"), 1);

  // Blocks of 64 KiB, numbered, fed while the server takes them and until
  // it is full (its bound is in bytes as well as messages).
  int fed = 0;
  const auto feed = [&] {
    std::lock_guard<std::mutex> g(GlobalLock);
    while (queue->Count() < 20) {
      char number[9];
      std::snprintf(number, sizeof number, "%08d", fed++);
      std::string block(64 * 1024, 'b');
      block.replace(0, 8, number);
      QueueBlock(*queue, NewIpData(block.data(), block.size(), Now()));
    }
  };
  ASSERT_TRUE(ServeUntil(
      [&] {
        feed();
        return count("IPC-Sender_0: server full, blocks wait") == 1;
      },
      60000))
      << fed;
  // Full for a while: the same connection, slow, nothing dropped.
  for (const int64_t until = MonotonicMs() + 500; MonotonicMs() < until;) MainQueue().CheckSynchronize(10);
  EXPECT_EQ(state(), TSenderState::Slow);
  EXPECT_EQ(count("IPC-Sender: disconnected"), 0);
  EXPECT_EQ(count("IPC-Sender_0: connected"), 1);
  EXPECT_EQ(count("IPC-Sender_0: server full, blocks wait"), 1);
  EXPECT_EQ(queue->TakeDropped(), 0u);

  gPolled.clear();
  ASSERT_TRUE(ServeUntil(
      [&] {
        Ipc.IpcExecOnMsg(server, 10, 10, &OnPolled, nullptr, nullptr, nullptr, nullptr);
        count("");  // keeps every line: the queue of lines drops its oldest
        return static_cast<int>(gPolled.size()) >= fed;
      },
      60000))
      << gPolled.size() << " of " << fed;
  std::vector<std::string> want;
  for (int i = 0; i < fed; ++i) {
    char number[9];
    std::snprintf(number, sizeof number, "%08d", i);
    want.push_back(number);
  }
  EXPECT_EQ(gPolled, want);
  // The full spell ended, told once. A reader slowed by a loaded host may
  // leave the socket's buffer full for a moment again while the rest goes:
  // each such spell is told when it begins and when it ends.
  const auto clears = count("IPC-Sender_0: server takes blocks again");
  EXPECT_GE(clears, 1);
  EXPECT_EQ(count("IPC-Sender_0: server full, blocks wait"), clears);
  EXPECT_EQ(count("IPC-Sender: disconnected"), 0);
  EXPECT_TRUE(ServeUntil([&] { return state() == TSenderState::Up; }));
  {
    std::lock_guard<std::mutex> g(GlobalLock);
    EXPECT_EQ(sender->MsgCnt(), fed);
    EXPECT_EQ(sender->MsgData(), static_cast<int64_t>(fed) * 64 * 1024);
  }
  sender.reset();
  Ipc.IpcFreeServer(server);
}

}  // namespace
