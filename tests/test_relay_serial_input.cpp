// Serial input collected into blocks on a real pseudo-terminal: pieces that
// follow each other closely make one block, the time limit ends a stream
// that never pauses, line mode gives each complete line as a block,
// over-long lines are dropped through their end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/lazserial.h"
#include "common/worker_thread.h"
#include "relay/serial_input.h"
#include "support/pty_pair.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

class SerialInput : public ::testing::Test {
 protected:
  SerialInput() : settings(std::make_shared<TSerialPort>()) { settings->Device = pty.Path(); }
  ~SerialInput() override {
    port.reset();
    TWorkerThread::WaitForAll(10000);
  }
  // Opens the port; every receive event collects what it brings.
  void Open(int32_t rcvTimeOut) {
    port = std::make_unique<TLazSerial>(settings, queue);
    TSerialSink sink;
    sink.Block = [this](const std::string& block) { blocks.push_back(block); };
    sink.Dropped = [this](uint64_t bytes) { drops.push_back(bytes); };
    port->OnRxData = [this, rcvTimeOut, sink](TLazSerial& p) {
      ++events;
      collector.Collect(p, rcvTimeOut, sink);
    };
    ASSERT_TRUE(port->Open());
  }
  void ServeUntil(size_t n, int timeoutMs = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (blocks.size() < n && std::chrono::steady_clock::now() < until) queue.CheckSynchronize(20);
  }

  TPtyPair pty;
  PSerialPort settings;
  TSyncQueue queue;
  std::unique_ptr<TLazSerial> port;
  TSerialCollector collector;
  std::vector<std::string> blocks;
  std::vector<uint64_t> drops;  // sizes of the over-long lines dropped
  int events = 0;
};

// At 50 bit/s three characters take 600 ms: pieces 50 ms apart belong to
// one message on such a line.
TEST_F(SerialInput, PiecesCloseTogetherMakeOneBlock) {
  settings->BaudRate = 1;  // 50
  Open(5000);
  std::thread writer([this] {
    for (const char* piece : {"AB", "CD", "EF"}) {
      pty.Write(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  ServeUntil(1);
  writer.join();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], "ABCDEF");
}

TEST_F(SerialInput, TheTimeLimitEndsAStreamThatNeverPauses) {
  settings->BaudRate = 1;
  Open(300);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      pty.Write("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  ServeUntil(2);
  stop = true;
  writer.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_GE(blocks.size(), 2u);
  // The first block stopped at the limit instead of taking the whole stream.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_LT(blocks[0].size(), 100u);
}

// Every line complete when the event runs is a block of its own, in order,
// from that one event; an empty line gives none, and a line whose end has
// not come yet waits for it.
TEST_F(SerialInput, LineModeTakesEveryCompleteLineOfAnEvent) {
  settings->RcvLineCRLF = true;
  Open(0);  // the time limit of a collected block does not bound line mode
  ASSERT_TRUE(pty.Write("first\r\n\r\nsecond\nthird\r\nfour"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all of it has come
  ServeUntil(3);
  EXPECT_EQ(blocks, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(events, 1);
  ASSERT_TRUE(pty.Write("th\r\n"));
  ServeUntil(4);
  EXPECT_EQ(blocks.back(), "fourth");
}

// A line of 65535 bytes or more is dropped through its line end, however
// many events its bytes take, and its size is told once; the lines around
// it pass whole, one of 65534 bytes too.
TEST_F(SerialInput, OverlongLinesAreDroppedThroughTheirEnd) {
  settings->RcvLineCRLF = true;
  Open(1000);
  std::thread writer([this] {
    pty.Write(std::string(100000, 'a') + "\r\n" + "normal\r\n" + std::string(kSerialPieceLimit - 1, 'b') + "\r\n" +
              std::string(kSerialPieceLimit, 'c') + "\n" + "end\n");
  });
  ServeUntil(3);
  writer.join();
  EXPECT_EQ(blocks, (std::vector<std::string>{"normal", std::string(kSerialPieceLimit - 1, 'b'), "end"}));
  EXPECT_EQ(drops, (std::vector<uint64_t>{100000, kSerialPieceLimit}));
}

}  // namespace
