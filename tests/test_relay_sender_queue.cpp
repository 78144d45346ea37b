// The sender queue's rule (bounds in blocks and bytes, promised blocks,
// counted drops) and the up-or-down rule of a sender whose peer stalls.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/datadefs_common.h"
#include "common/worker_thread.h"
#include "relay/cl_sender.h"
#include "relay/receive_path.h"
#include "relay/sender_queue.h"
#include "support/loopback.h"
#include "support/wait.h"
#include "test_relay_support.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

// A block as the tests write it: its text, and a trailing '!' when promised.
PIpData Block(const std::string& spec, size_t size = 0) {
  const bool promised = !spec.empty() && spec.back() == '!';
  std::string data = promised ? spec.substr(0, spec.size() - 1) : spec;
  if (size > data.size()) data.resize(size, '.');
  auto b = NewIpData(data.data(), data.size(), Now());
  b->Promised = promised;
  return b;
}

std::vector<std::string> Contents(TIpDataList& q) {
  std::vector<std::string> out;
  auto locked = q.LockList();
  for (const auto& b : locked.Items()) out.push_back(b->Data.substr(0, b->Data.find('.')) + (b->Promised ? "!" : ""));
  return out;
}

// Fills q with n blocks named prefix0, prefix1, ..., promised when the
// prefix ends with '!'.
void Fill(TIpDataList& q, const std::string& prefix, size_t n, size_t size = 0) {
  const bool promised = prefix.back() == '!';
  const std::string name = promised ? prefix.substr(0, prefix.size() - 1) : prefix;
  for (size_t i = 0; i < n; ++i) QueueBlock(q, Block(name + std::to_string(i) + (promised ? "!" : ""), size));
}

TEST(SenderQueue, BoundsInBlocksAndBytesDropTheOldestUnpromised) {
  struct TCase {
    const char* what;
    size_t promised, plain;  // blocks queued first: promised ones, then plain ones
    size_t size;             // bytes of each
    std::string add;         // then this block
    size_t addSize;
    bool taken;
    size_t dropped;       // blocks dropped or refused by the add
    std::string first;    // the oldest block afterwards
    size_t count;
  };
  const size_t mib = 1u << 20;
  const std::vector<TCase> cases = {
      {"room left", 0, 100, 0, "n", 0, true, 0, "u0", 101},
      {"101 blocks: the oldest goes", 0, 101, 0, "n", 0, true, 1, "u1", 101},
      {"promised ones stay, the oldest plain goes", 50, 51, 0, "n", 0, true, 1, "p0!", 101},
      {"only promised: the new plain one is refused", 101, 0, 0, "n", 0, false, 1, "p0!", 101},
      {"a promised one beside plain ones", 100, 1, 0, "n!", 0, true, 1, "p0!", 101},
      {"64 MiB: the oldest plain make way", 0, 16, 4 * mib, "n", 4 * mib, true, 1, "u1", 16},
      {"64 MiB of promised: the plain one is refused", 16, 0, 4 * mib, "n", 1, false, 1, "p0!", 16},
      {"a block above 64 MiB into an empty queue", 0, 0, 0, "n", 65 * mib, true, 0, "n", 1},
      {"a block above 64 MiB beside plain ones", 0, 3, 0, "n", 65 * mib, true, 3, "n", 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TIpDataList q;
    if (c.promised) Fill(q, "p!", c.promised, c.size);
    if (c.plain) Fill(q, "u", c.plain, c.size);
    q.TakeDropped();
    const TQueued r = QueueBlock(q, Block(c.add, c.addSize));
    EXPECT_EQ(r.Taken, c.taken);
    EXPECT_EQ(q.TakeDropped(), c.dropped);
    EXPECT_EQ(q.Count(), c.count);
    EXPECT_EQ(Contents(q).front(), c.first);
    if (c.taken) {
      EXPECT_EQ(Contents(q).back(), c.add);
    }
  }
}

TEST(SenderQueue, APromiseIsOfferedOnlyWhereItFitsBesideThePromised) {
  const size_t mib = 1u << 20;
  TIpDataList q;
  Fill(q, "u", 101);
  EXPECT_TRUE(CanPromise(q, 10));  // plain blocks make way
  TIpDataList p;
  Fill(p, "p!", 100);
  EXPECT_TRUE(CanPromise(p, 10));
  QueueBlock(p, Block("x!"));
  EXPECT_FALSE(CanPromise(p, 10));  // 101 promised
  TIpDataList big;
  Fill(big, "b!", 15, 4 * mib);
  EXPECT_TRUE(CanPromise(big, 4 * mib));
  EXPECT_FALSE(CanPromise(big, 4 * mib + 1));
  TIpDataList empty;
  EXPECT_TRUE(CanPromise(empty, 100 * mib));  // taken whole when nothing is promised
}

// Promised blocks outlast a flood of plain ones, which is counted.
TEST(SenderQueue, AFloodNeverPushesAPromisedBlockOut) {
  TIpDataList q;
  for (int i = 0; i < 1000; ++i) {
    QueueBlock(q, Block("u" + std::to_string(i)));
    if (i % 20 == 0) QueueBlock(q, Block("p" + std::to_string(i) + "!"));
  }
  size_t promised = 0;
  for (const std::string& b : Contents(q)) promised += b.back() == '!';
  EXPECT_EQ(promised, 50u);
  EXPECT_EQ(q.Count(), 101u);
  EXPECT_EQ(q.TakeDropped(), 1000u + 50u - 101u);
}

// A POST sender whose server takes the request and never answers, beside
// an HTTP receiver's receive path.
class StalledSender : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogQueue();
    auto e = std::make_unique<TSenderEntry>();
    InitConfigData(e->Config);
    e->Config.Protocol = protHttp;
    e->Config.HttpClient.HttpClientUrl = "http://127.0.0.1:" + std::to_string(LocalPort(silent.Get())) + "/";
    e->Queue = std::make_shared<TIpDataList>();
    queue = e->Queue;
    sender = TProxySender::Create(0, e->Config, e->Queue, ReturnList);
    e->Obj = sender;
    senders.push_back(std::move(e));
    // Beside it a UDP sender that stays up, so that the stalled one is not
    // the only sender.
    auto u = std::make_unique<TSenderEntry>();
    u->Config = RelayConfig(protUdp, false, LocalPort(udpPeer.Get()));
    u->Queue = std::make_shared<TIpDataList>();
    udpSender = TProxySender::Create(1, u->Config, u->Queue, ReturnList);
    udpSender->Open();
    u->Obj = udpSender;
    senders.push_back(std::move(u));
    TConfigData c;
    InitConfigData(c);
    receiver = std::make_shared<TReceiveState>(0, c, senders);
  }
  void TearDown() override {
    receiver->Shut();
    {
      std::lock_guard<std::mutex> g(GlobalLock);
      senders.clear();
    }
    sender.reset();
    udpSender.reset();
    silent.Reset();  // the POST in flight fails at once
    EXPECT_TRUE(TWorkerThread::WaitForAll(20000));
    LogQueue.Clear();
  }
  bool Up() {
    std::lock_guard<std::mutex> g(GlobalLock);
    return sender->IsUp();
  }
  bool Offer(const std::string& body) { return receiver->OfferBlock(body.data(), static_cast<int32_t>(body.size())); }
  size_t Promised() {
    size_t n = 0;
    for (const std::string& b : Contents(*queue)) n += b.back() == '!';
    return n;
  }

  TFd silent = TcpListener();  // the kernel takes the connection; nobody reads
  TFd udpPeer = UdpSocket();
  std::vector<PSenderEntry> senders;
  PIpDataList queue;
  std::shared_ptr<TProxySender> sender, udpSender;
  std::shared_ptr<TReceiveState> receiver;
};

TEST_F(StalledSender, CountsAsDownAfterTwoSecondsAndKeepsItsPromises) {
  EXPECT_TRUE(Up());  // open and idle
  sender->Open();
  ASSERT_TRUE(Offer("first"));
  ASSERT_TRUE(WaitUntil([&] { return queue->Count() == 0 && sender->Undelivered() == 1; }, 20000));  // in flight
  // Up while the POST is young: further bodies are promised to it.
  size_t offered = 0;
  while (offered < 20 && Up()) offered += Offer("kept" + std::to_string(offered)) ? 1 : 0;
  const size_t promised = Promised();
  EXPECT_GE(promised, 1u);
  // Two seconds without a completed delivery: down.
  EXPECT_TRUE(WaitUntil([&] { return !Up(); }, 20000));
  // A down sender holds nobody back, however full its queue (the UDP
  // sender has room for each of these bodies, delivered or not).
  for (int i = 0; i < 300; ++i) {
    if (i < 60) {
      ASSERT_TRUE(Offer("later" + std::to_string(i))) << i;
    }
    receiver->DataReceived("flood", 5);
  }
  EXPECT_EQ(queue->Count(), kSenderQueueMaxBlocks);
  // What was promised while it was up is still there.
  EXPECT_EQ(Promised(), promised);
  EXPECT_FALSE(LogHasLine("answered 503"));  // a bare "503" is also a time stamp's milliseconds
}

// A relay whose peers are all away keeps the bodies for them, promised to
// every sender, and answers 503 only once one of them has no room for
// another promised block; each refusal is counted, not logged. Once the
// receive path is shut, nothing is taken and nothing counted as full.
TEST(NoSenderUp, BodiesArePromisedToEverySenderUntilOneIsFull) {
  ResetLogQueue();
  std::vector<PSenderEntry> senders;
  for (int i = 0; i < 2; ++i) {
    auto e = std::make_unique<TSenderEntry>();
    e->Config = RelayConfig(protTcp, false, FreePort(SOCK_STREAM));  // never opened: down
    e->Queue = std::make_shared<TIpDataList>();
    e->Obj = TProxySender::Create(i, e->Config, e->Queue, ReturnList);
    senders.push_back(std::move(e));
  }
  Fill(*senders[1]->Queue, "old!", 50);
  TConfigData c;
  InitConfigData(c);
  TReceiveState receiver(0, c, senders);
  const auto offer = [&](const std::string& b) { return receiver.OfferBlock(b.data(), static_cast<int32_t>(b.size())); };
  for (int i = 0; i < 51; ++i) ASSERT_TRUE(offer("b" + std::to_string(i))) << i;
  EXPECT_FALSE(offer("one too many"));
  EXPECT_FALSE(offer("and another"));
  EXPECT_EQ(receiver.TakeRefused(), 2u);
  EXPECT_EQ(receiver.TakeRefused(), 0u);
  for (const auto& e : senders)
    for (const std::string& b : Contents(*e->Queue)) EXPECT_EQ(b.back(), '!') << b;
  EXPECT_EQ(senders[0]->Queue->Count(), 51u);
  EXPECT_EQ(senders[1]->Queue->Count(), 101u);
  EXPECT_FALSE(LogHasLine("answered 503"));  // a bare "503" is also a time stamp's milliseconds

  receiver.Shut();
  EXPECT_FALSE(offer("after the shutdown began"));
  EXPECT_EQ(receiver.TakeRefused(), 0u);
  EXPECT_EQ(senders[0]->Queue->Count(), 51u);
  std::lock_guard<std::mutex> g(GlobalLock);
  senders.clear();
}

// A block that the send thread puts back goes to the head of the queue by
// the queue's rule: the oldest, it is the first to make way when it is not
// promised.
TEST(SenderQueue, ABlockPutBackIsTheOldest) {
  TIpDataList q;
  Fill(q, "u", 3);
  ReturnBlock(q, Block("back"));
  EXPECT_EQ(Contents(q), (std::vector<std::string>{"back", "u0", "u1", "u2"}));
  TIpDataList full;
  Fill(full, "u", 101);
  full.TakeDropped();
  ReturnBlock(full, Block("back"));
  EXPECT_EQ(full.TakeDropped(), 1u);
  EXPECT_EQ(Contents(full).front(), "u0");
  ReturnBlock(full, Block("kept!"));
  EXPECT_EQ(full.TakeDropped(), 1u);
  EXPECT_EQ(Contents(full).front(), "kept!");
  EXPECT_EQ(Contents(full)[1], "u1");
  EXPECT_EQ(full.Count(), 101u);
}

// Takes one POST from listener and answers it 200 (the connection then
// closes); its body, "" when none came.
std::string AnswerOnePost(int listener) {
  TFd conn = Accept(listener, 10000);
  if (!conn.Valid()) return "";
  std::string got;
  char buf[4096];
  while (WaitReadable(conn.Get(), 5000)) {
    const ssize_t n = ::recv(conn.Get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    const size_t head = got.find("\r\n\r\n");
    const size_t len = got.find("Content-Length: ");
    if (head == std::string::npos || len == std::string::npos) continue;
    const size_t want = std::stoul(got.substr(len + 16));
    if (got.size() - head - 4 < want) continue;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(conn.Get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    return got.substr(head + 4);
  }
  return "";
}

// A POST sender whose server is away is down from the POST that got no
// answer: the block goes back uncounted, one line tells it, and each check
// tries the head block again. A connect that succeeds is not enough to be
// up: a listener that never answers keeps it down; the first answer makes
// it up, and the blocks go in order.
TEST(PostSender, DownUntilItsRetriedHeadBlockIsAnswered) {
  ResetLogQueue();
  const int port = FreePort(SOCK_STREAM);
  TConfigData c;
  InitConfigData(c);
  c.Protocol = protHttp;
  c.HttpClient.HttpClientUrl = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto q = std::make_shared<TIpDataList>();
  auto sender = TProxySender::Create(0, c, q, ReturnList);
  const auto state = [&] {
    std::lock_guard<std::mutex> g(GlobalLock);
    return sender->State();
  };
  const auto queue = [&](const char* body) {
    std::lock_guard<std::mutex> g(GlobalLock);
    QueueBlock(*q, NewIpData(body, 4, Now()));
  };
  const auto notDelivered = sender->NotDeliveredCount();
  EXPECT_EQ(state(), TSenderState::Up);
  sender->Open();
  queue("kep1");
  ASSERT_TRUE(WaitUntil([&] { return state() == TSenderState::Down; }, 20000));
  queue("kep2");
  for (int check = 0; check < 3; ++check) {
    sender->Open();  // a check while it still refuses
    EXPECT_TRUE(WaitUntil([&] { return !sender->Delivering(); }, 10000));
  }
  EXPECT_EQ(state(), TSenderState::Down);
  EXPECT_EQ(Contents(*q), (std::vector<std::string>{"kep1", "kep2"}));
  EXPECT_EQ(notDelivered(), 0u);
  {
    auto locked = LogQueue.LockList();
    size_t lines = 0;
    for (auto& l : locked.Items()) lines += l->Msg.find(" >> out_0 HTTP POST error") != std::string::npos;
    EXPECT_EQ(lines, 1u);  // one per outage, not per try
  }

  TFd listener = TcpListener(port);  // connects succeed now, nobody answers yet
  ASSERT_GE(listener.Get(), 0);
  sender->Open();
  ASSERT_TRUE(WaitUntil([&] { return sender->Delivering(); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(state(), TSenderState::Down);
  EXPECT_EQ(AnswerOnePost(listener.Get()), "kep1");
  EXPECT_EQ(AnswerOnePost(listener.Get()), "kep2");
  EXPECT_TRUE(WaitUntil([&] { return state() == TSenderState::Up && q->Count() == 0 && !sender->Delivering(); }));
  {
    std::lock_guard<std::mutex> g(GlobalLock);
    EXPECT_EQ(sender->MsgCnt(), 2);
  }
  sender.reset();
  EXPECT_TRUE(TWorkerThread::WaitForAll(20000));
  LogQueue.Clear();
}

}  // namespace
