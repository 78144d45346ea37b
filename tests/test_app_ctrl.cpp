// The control protocol of the running daemon, spoken over real UDP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/datetime.h"
#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace tarvex::test;

namespace {

// A daemon with a control server, `receivers` UDP server receivers and one
// UDP client sender whose peer is `peer`; sections: further sections.
class CtrlFixture : public ::testing::Test {
 protected:
  void Start(int receivers, const std::string& receiverExtra, const std::string& senderExtra,
             const std::string& sections = "") {
    ctrlPort_ = FreePort();
    std::string ini = "[General]\nCtrlAct=1\nCtrlIp=2130706433\nCtrlPort=" + std::to_string(ctrlPort_) +
                      "\nNoOfReceivers=" + std::to_string(receivers) + "\nNoOfSenders=1\n";
    for (int i = 1; i <= receivers; ++i) {
      ports_.push_back(FreePort());
      ini += "[Receiver_" + std::to_string(i) + "]\nbIpServer=1\nIpPort=" + std::to_string(ports_.back()) +
             "\n" + receiverExtra;
    }
    ini += "[Sender_1]\nbIpServer=0\nIpPort=" + std::to_string(LocalPort(peer_.Get())) + "\n" + senderExtra;
    ini += sections;
    daemon_ = std::make_unique<TDaemonProcess>(std::vector<std::string>{"-f", dir_.WriteFile("relay.ini", ini)});
    ASSERT_TRUE(daemon_->WaitForLine("======== start listeners + senders ========")) << daemon_->Output();
    ASSERT_TRUE(daemon_->WaitForLine("ControlServer listening: 127.0.0.1:" + std::to_string(ctrlPort_)));
  }

  // Sends one command and returns the answer ("" when none came in timeoutMs).
  std::string Ask(const std::string& datagram, int timeoutMs = 10000) {
    SendTo(client_.Get(), ctrlPort_, datagram);
    return Receive(client_.Get(), timeoutMs);
  }

  // Relays n blocks through receiver r (0-based) and waits for them at the peer.
  void Relay(int r, int n, const std::string& block) {
    TFd src = UdpSocket();
    for (int i = 0; i < n; ++i) {
      SendTo(src.Get(), ports_[static_cast<size_t>(r)], block);
      ASSERT_EQ(Receive(peer_.Get()), block);
    }
  }

  TTempDir dir_;
  TFd peer_ = UdpSocket();
  TFd client_ = UdpSocket();
  int ctrlPort_ = 0;
  std::vector<int> ports_;
  std::unique_ptr<TDaemonProcess> daemon_;
};

}  // namespace

TEST_F(CtrlFixture, CommandsWithNothingMonitored) {
  Start(1, "", "");
  const std::string na(1, '\xFF');
  EXPECT_EQ(Ask("STATUS-IN"), na);
  EXPECT_EQ(Ask("STATUS-OUT"), na);
  EXPECT_EQ(Ask("status"), na);  // lower case is the same command
  EXPECT_EQ(Ask(std::string("STATUS-IN\0trailing", 18)), na);
  EXPECT_TRUE(daemon_->WaitForCount("CtrlServer : sends 'n/a' -> -1", 4));
  EXPECT_TRUE(daemon_->WaitForLine("CtrlServer : cmd received STATUS-IN"));
  EXPECT_TRUE(daemon_->WaitForLine("CtrlServer : client connected 127.0.0.1:" +
                                   std::to_string(LocalPort(client_.Get()))));

  std::string padded = "STATUS";  // exactly 1024 bytes: handled
  padded.resize(1024, '\0');
  EXPECT_EQ(Ask(padded), na);
}

TEST_F(CtrlFixture, NoCommandsGetNoAnswer) {
  Start(1, "", "");
  EXPECT_EQ(Ask("STATUS\n", 500), "");
  EXPECT_TRUE(daemon_->WaitForLine("CtrlServer : error - wrong message received"));
  EXPECT_EQ(Ask(std::string("\0STATUS", 7), 500), "");
  EXPECT_TRUE(daemon_->WaitForLine("CtrlServer : error - empty message received"));
  std::string tooLong = "STATUS";
  tooLong.resize(1025, '\0');
  EXPECT_EQ(Ask(tooLong, 500), "");
  // The oversized datagram left no line; a real command still works after it.
  EXPECT_EQ(Ask("STATUS"), std::string(1, '\xFF'));
  EXPECT_TRUE(daemon_->WaitForLine("CtrlServer : cmd received"));
  EXPECT_EQ(daemon_->CountLines("CtrlServer : cmd received"), 1u);
  EXPECT_EQ(daemon_->CountLines("CtrlServer : error"), 2u);
}

TEST_F(CtrlFixture, MonitoredEndpoints) {
  // Receivers report 1 at once with a time-out of 0; the sender is judged
  // only once a block was received, and is then fresh.
  Start(1, "bMonitoring=1\niMonTimeout=0\n", "bMonitoring=1\niMonTimeout=5\n");
  EXPECT_EQ(Ask("STATUS-IN"), std::string(1, '\x01'));
  EXPECT_EQ(Ask("STATUS-OUT"), std::string(1, '\xFF'));
  EXPECT_TRUE(daemon_->WaitForLine("CtrlServer : sends 'error' -> 1"));
  Relay(0, 1, "ping");
  ASSERT_TRUE(WaitUntil([&] { return Ask("STATUS-OUT") == std::string(1, '\x00'); }));
  EXPECT_TRUE(daemon_->WaitForLine("CtrlServer : sends 'ok' -> 0"));
  EXPECT_EQ(Ask("STATUS"), std::string(1, '\x01'));  // 1 OR 0
}

TEST_F(CtrlFixture, StatisticsAddUp) {
  Start(2, "", "");
  Relay(0, 3, "0123456789");
  Relay(1, 4, "abcdefghij");
  const std::string expected =
      "CtrlServer : sends statistics\n"
      "Receiver_1 msg_cnt: 3 msg-data: 30\n"
      "Receiver_2 msg_cnt: 4 msg-data: 40\n"
      "Sender_1 msg_cnt: 7 msg-data: 70\n"
      "all receivers msg_cnt: 7 msg-data: 70\n"
      "all senders msg_cnt: 7 msg-data: 70\n";
  // The peer saw each block once it was sent; the count follows within the pass.
  std::string answer;
  ASSERT_TRUE(WaitUntil([&] { return (answer = Ask("STATISTICS")) == expected; })) << answer;
  EXPECT_TRUE(daemon_->WaitForLine("CtrlServer : CtrlServer : sends statistics"));
}

TEST_F(CtrlFixture, AnIdleMonitoredSenderReportsAnError) {
  Start(1, "", "bMonitoring=1\niMonTimeout=0\n");
  Relay(0, 1, "ping");
  EXPECT_EQ(Ask("STATUS-OUT"), std::string(1, '\x01'));
  EXPECT_EQ(Ask("STATUS"), std::string(1, '\x01'));  // receivers not monitored: the senders' state
}

TEST_F(CtrlFixture, CommandsDuringStartUpAreAnsweredSafely) {
  // Ask from the first moment on, while the endpoints are still being made.
  ctrlPort_ = FreePort();
  std::string ini = "[General]\nCtrlAct=1\nCtrlIp=2130706433\nCtrlPort=" + std::to_string(ctrlPort_) +
                    "\nNoOfReceivers=8\nNoOfSenders=8\n";
  for (int i = 1; i <= 8; ++i) {
    ini += "[Receiver_" + std::to_string(i) + "]\nbIpServer=1\nIpPort=" + std::to_string(FreePort()) + "\n";
    ini += "[Sender_" + std::to_string(i) + "]\nbIpServer=0\nIpPort=" + std::to_string(FreePort()) + "\n";
  }
  daemon_ = std::make_unique<TDaemonProcess>(std::vector<std::string>{"-f", dir_.WriteFile("relay.ini", ini)});
  for (int i = 0; i < 200 && !daemon_->CountLines("======== start listeners"); ++i) Ask("STATISTICS", 20);
  ASSERT_TRUE(daemon_->WaitForLine("======== start listeners + senders ========"));
  std::string full;
  ASSERT_TRUE(WaitUntil([&] { return (full = Ask("STATISTICS")).find("Sender_8 msg_cnt: 0") != std::string::npos; }))
      << full;
  EXPECT_NE(full.find("Receiver_8 msg_cnt: 0"), std::string::npos) << full;
}

// Today's log file as a FIFO of one page that the test reads and fills
// itself, so that the daemon's next log line waits for room: a log disk
// that stalls.
class TStallingLogFile {
 public:
  explicit TStallingLogFile(const std::string& dir) {
    const tarvex::TDateParts p = tarvex::DecodeDateTime(tarvex::Now());
    char name[64];
    std::snprintf(name, sizeof name, "/0_%04d_%02d_%02d.log", p.Year, p.Month, p.Day);
    const std::string path = dir + name;
    mkfifo(path.c_str(), 0600);
    read_ = TFd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    write_ = TFd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    fcntl(read_.Get(), F_SETPIPE_SZ, kPage);
  }
  // Takes everything written so far.
  std::string Drain() {
    std::string all;
    char buf[kPage];
    ssize_t n;
    while ((n = read(read_.Get(), buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
  // Empties the FIFO, then leaves room for `room` more bytes only.
  bool LeaveRoom(size_t room) {
    Drain();
    const std::string filler(kPage - room, '-');
    return write(write_.Get(), filler.data(), filler.size()) == static_cast<ssize_t>(filler.size());
  }

 private:
  static constexpr int kPage = 4096;
  TFd read_, write_;
};

// While a control command's line waits for the log file, the relay goes on:
// the command holds no lock that relaying needs while it writes its lines.
TEST_F(CtrlFixture, ACommandWhoseLineWaitsForTheLogHoldsUpNoRelaying) {
  const std::string logDir = dir_.Path();
  TStallingLogFile log(logDir);
  Start(1, "", "", "[Log]\nLogAct=1\nLogPath=" + logDir + "\n");
  ASSERT_TRUE(daemon_->WaitForLine("logger path: " + logDir + "/")) << daemon_->Output();
  Relay(0, 1, "warm");
  std::string written;
  ASSERT_TRUE(WaitUntil([&] { return (written += log.Drain()).find(" >> out_0") != std::string::npos; })) << written;

  // Room for the command's first two lines, not for the one after its answer.
  const std::string connected =
      "CtrlServer : client connected 127.0.0.1:" + std::to_string(LocalPort(client_.Get())) + "\r\n";
  const std::string received = "CtrlServer : cmd received STATUS\r\n";
  ASSERT_TRUE(log.LeaveRoom(connected.size() + received.size()));
  EXPECT_EQ(Ask("STATUS"), std::string(1, '\xFF'));
  // Its line "sends 'n/a'" now waits for the log file.
  TFd src = UdpSocket();
  SendTo(src.Get(), ports_[0], "meanwhile");
  EXPECT_EQ(Receive(peer_.Get(), 10000), "meanwhile");

  written.clear();
  ASSERT_TRUE(WaitUntil([&] {
    written += log.Drain();
    return written.find("CtrlServer : sends 'n/a' -> -1\r\n") != std::string::npos;
  })) << written;
  EXPECT_NE(written.find(connected + received), std::string::npos) << written;
}
