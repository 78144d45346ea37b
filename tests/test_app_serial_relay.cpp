// The real daemon relaying through serial endpoints on pseudo-terminals:
// the test holds the far side of each line, and a symlink can stand for a
// fixed device name.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/pty_pair.h"
#include "support/sanitized.h"
#include "support/stamped_udp.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "test_app_relay_config.h"
#include "test_relay_support.h"

using namespace tarvex::test;

namespace {

using TKeys = std::map<std::string, std::string>;

// One endpoint: its section and, for a serial one, its serial section.
struct TEndpoint {
  TKeys Keys;
  TKeys Serial;
};

TEndpoint SerialEnd(const std::string& device, TKeys keys = {}, TKeys serial = {}) {
  keys.emplace("Protocol", "2");
  serial.emplace("Device", device);
  return {keys, serial};
}

TEndpoint UdpClientTo(int port) {
  return {{{"Protocol", "0"}, {"bIpServer", "0"}, {"IpAddr", "127.0.0.1"}, {"IpPort", std::to_string(port)}}, {}};
}

TEndpoint UdpServerOn(int port) {
  return {{{"Protocol", "0"}, {"bIpServer", "1"}, {"IpPort", std::to_string(port)}}, {}};
}

std::string WriteIni(const TTempDir& dir, const std::vector<TEndpoint>& receivers,
                     const std::vector<TEndpoint>& senders) {
  std::string ini = "[General]\nNoOfReceivers=" + std::to_string(receivers.size()) +
                    "\nNoOfSenders=" + std::to_string(senders.size()) + "\n";
  auto section = [&ini](const std::string& name, const TKeys& keys) {
    ini += "[" + name + "]\n";
    for (const auto& [k, v] : keys) ini += k + "=" + v + "\n";
  };
  for (size_t i = 0; i < receivers.size(); ++i) {
    section("Receiver_" + std::to_string(i + 1), receivers[i].Keys);
    section("Serial_R_" + std::to_string(i + 1), receivers[i].Serial);
  }
  for (size_t i = 0; i < senders.size(); ++i) {
    section("Sender_" + std::to_string(i + 1), senders[i].Keys);
    section("Serial_S_" + std::to_string(i + 1), senders[i].Serial);
  }
  return dir.WriteFile("relay.ini", ini);
}

// A serial receiver relaying to a UDP peer.
struct SerialToUdp : ::testing::Test {
  void Start(TKeys receiver = {}, TKeys serial = {}) {
    const std::string ini = WriteIni(dir, {SerialEnd(pty.Path(), receiver, serial)}, {UdpClientTo(LocalPort(peer.Get()))});
    d = std::make_unique<TDaemonProcess>(std::vector<std::string>{"-f", ini});
    ASSERT_TRUE(d->WaitForLine(kStarted)) << d->Output();
    ASSERT_TRUE(d->WaitForLine("Receiver: " + pty.Path() + " connected")) << d->Output();
  }
  TTempDir dir;
  TPtyPair pty;
  TFd peer = UdpSocket();
  std::unique_ptr<TDaemonProcess> d;
};

TEST_F(SerialToUdp, BytesOfOneWriteArriveAsOneBlock) {
  Start();
  ASSERT_TRUE(pty.Write("hi serial"));
  EXPECT_EQ(Receive(peer.Get()), "hi serial");
  EXPECT_TRUE(WaitTrafficLine(*d, " << inc_0 [9] : 68692073657269616C")) << d->Output();
  EXPECT_TRUE(NoSanitizerReport(*d)) << d->Output();
}

TEST_F(SerialToUdp, LineModePassesOneLinePerBlock) {
  Start({}, {{"LineCrLf", "1"}});
  ASSERT_TRUE(pty.Write("first\r\nsecond\r\n"));
  EXPECT_EQ(Receive(peer.Get()), "first");
  EXPECT_EQ(Receive(peer.Get()), "second");
  EXPECT_TRUE(NoSanitizerReport(*d)) << d->Output();
}

// Lines "line00042-abcdefghij" (20 bytes) numbered from first, each with CR LF.
std::string NumberedLine(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "line%05d-abcdefghij", i);
  return text;
}

// Whether blocks are whole numbered lines in rising order, each once.
bool InOrderWhole(const std::vector<std::string>& blocks) {
  int last = -1;
  for (const auto& b : blocks) {
    int n = -1;
    if (b.size() != 20 || std::sscanf(b.c_str(), "line%5d-", &n) != 1 || b != NumberedLine(n) || n <= last)
      return false;
    last = n;
  }
  return true;
}

// The blocks that reached fd so far, without waiting.
void TakeDatagrams(int fd, std::vector<std::string>& into) {
  for (std::string b; !(b = Receive(fd, 0)).empty();) into.push_back(b);
}

// The blocks the sender's queue dropped, as its drop lines count them.
size_t DroppedBlocks(TDaemonProcess& d) {
  size_t n = 0;
  for (const auto& l : d.Lines()) {
    const std::string tag = "SENDER_0: queue full, ";
    if (l.rfind(tag, 0) == 0) n += std::stoul(l.substr(tag.size()));
  }
  return n;
}

// Runs write on a thread of its own, taking what reaches fd meanwhile; returns
// once write is done.
void WriteWhileTaking(const std::function<void()>& write, int fd, std::vector<std::string>& into) {
  std::atomic<bool> written{false};
  std::thread writer([&] {
    write();
    written = true;
  });
  WaitUntil([&] {
    TakeDatagrams(fd, into);
    return written.load();
  }, 60000);
  writer.join();
}

// A device sending lines faster than the main loop's passes: every event
// takes all the complete lines, so 400 lines a second reach the peer in
// order, one block each. Whether the sender keeps up with that rate is
// bench_serial_lines' to measure: on a starved host its queue may drop,
// and every line is then at the peer or counted in a drop line. The
// peer's buffer holds them all, so that a test thread slowed down by a
// busy host loses none of them.
TEST_F(SerialToUdp, LineModeKeepsUpWithFourHundredLinesASecond) {
  const int buffer = 16 << 20;
  if (setsockopt(peer.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
    setsockopt(peer.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  Start({}, {{"LineCrLf", "1"}});
  constexpr int kLines = 2000;  // 5 s
  std::vector<std::string> got;
  WriteWhileTaking([&] {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) {
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(2500 * i));
      pty.Write(NumberedLine(i) + "\r\n");
    }
  }, peer.Get(), got);
  EXPECT_TRUE(WaitUntil([&] {
    TakeDatagrams(peer.Get(), got);
    return got.size() + DroppedBlocks(*d) >= static_cast<size_t>(kLines);
  }, 60000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  TakeDatagrams(peer.Get(), got);
  EXPECT_EQ(got.size() + DroppedBlocks(*d), static_cast<size_t>(kLines)) << got.size() << " at the peer";
  EXPECT_TRUE(InOrderWhole(got));
  EXPECT_TRUE(NoSanitizerReport(*d)) << d->Output();
}

// A burst written at once enters the receive path at once; the one sender
// carries what its queue holds, and the rest is counted in its drop lines:
// every line is either at the peer or counted.
TEST_F(SerialToUdp, ABurstOfLinesEntersTheReceivePathAtOnce) {
  Start({}, {{"LineCrLf", "1"}});
  constexpr int kLines = 2000;
  std::string burst;
  for (int i = 0; i < kLines; ++i) burst += NumberedLine(i) + "\r\n";
  std::vector<std::string> got;
  WriteWhileTaking([&] { pty.Write(burst); }, peer.Get(), got);
  const auto last = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] {
    TakeDatagrams(peer.Get(), got);
    return d->CountLines(" << inc_0 [20] : ") >= static_cast<size_t>(kLines);
  }, 500 * kSanitizerSlowdown)) << d->CountLines(" << inc_0 [20] : ") << " lines in";
  EXPECT_LE(std::chrono::steady_clock::now() - last, std::chrono::milliseconds(500 * kSanitizerSlowdown));

  // Dropped blocks are told at most a second after the drop.
  const auto dropped = [&] { return DroppedBlocks(*d); };
  EXPECT_TRUE(WaitUntil([&] {
    TakeDatagrams(peer.Get(), got);
    return got.size() + dropped() >= static_cast<size_t>(kLines);
  }, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  TakeDatagrams(peer.Get(), got);
  EXPECT_EQ(got.size() + dropped(), static_cast<size_t>(kLines)) << got.size() << " at the peer";
  EXPECT_EQ(d->CountLines(" << inc_0 ["), static_cast<size_t>(kLines));
  EXPECT_TRUE(InOrderWhole(got));
  EXPECT_TRUE(NoSanitizerReport(*d)) << d->Output();
}

// The answer of the sender's peer goes back down the line in duplex; in
// simplex it is left for other receivers.
TEST_F(SerialToUdp, DuplexWritesAnswersBackAndSimplexLeavesThem) {
  for (const bool duplex : {true, false}) {
    SCOPED_TRACE(duplex ? "duplex" : "simplex");
    Start({{"Duplex", duplex ? "1" : "0"}});
    ASSERT_TRUE(pty.Write("ask"));
    int from = 0;
    ASSERT_EQ(Receive(peer.Get(), 10000, &from), "ask");
    SendTo(peer.Get(), from, "answer");
    ASSERT_TRUE(WaitTrafficLine(*d, " << inc [6] : 616E73776572")) << d->Output();
    if (duplex) {
      EXPECT_EQ(pty.Read(6), "answer");
      EXPECT_TRUE(WaitTrafficLine(*d, " >> out_0 [6] : 616E73776572")) << d->Output();
    } else {
      EXPECT_EQ(pty.ReadFor(500), "");
      EXPECT_FALSE(HasTrafficLine(*d, " >> out_0 [6] : 616E73776572"));
    }
    EXPECT_TRUE(NoSanitizerReport(*d)) << d->Output();
    d.reset();
  }
}

TEST_F(SerialToUdp, TheDescriptionNamesDeviceSpeedAndDuplex) {
  Start({{"Duplex", "1"}}, {{"BaudRate", "13"}});
  EXPECT_EQ(d->CountLines("SERIAL " + pty.Path() + " 9600 DUPLEX "), 1u);
  for (const auto& l : d->Lines()) {
    if (l.rfind("SERIAL ", 0) == 0) {
      EXPECT_EQ(l, "SERIAL " + pty.Path() + " 9600 DUPLEX ");
    }
  }
}

// An over-long line is dropped through its line end and told in one line;
// only the lines around it reach the peer, one of 65,534 bytes whole. A TCP
// peer takes that block, which no UDP datagram could carry.
TEST(SerialRelay, AnOverlongLineIsDroppedThroughItsEnd) {
  TTempDir dir;
  TPtyPair pty;
  TFd listener = TcpListener();
  const TEndpoint tcpOut{{{"Protocol", "1"},
                          {"bIpServer", "0"},
                          {"IpAddr", "127.0.0.1"},
                          {"IpPort", std::to_string(LocalPort(listener.Get()))}},
                         {}};
  const std::string ini = WriteIni(dir, {SerialEnd(pty.Path(), {}, {{"LineCrLf", "1"}})}, {tcpOut});
  TDaemonProcess d({"-f", ini});
  TFd peer = Accept(listener.Get());
  ASSERT_TRUE(peer.Valid()) << d.Output();
  ASSERT_TRUE(d.WaitForLine("Receiver: " + pty.Path() + " connected")) << d.Output();
  ASSERT_TRUE(d.WaitForLine("SENDER_0: Connected")) << d.Output();

  const std::string longest(65534, 'b');
  std::thread writer([&] { pty.Write(std::string(100000, 'a') + "\r\nnormal\r\n" + longest + "\r\nlast\r\n"); });
  const std::string expected = "normal" + longest + "last";
  const std::string got = ReceiveStream(peer.Get(), expected.size(), 20000);
  writer.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << got.substr(0, 40);
  EXPECT_TRUE(d.WaitForLine("RECEIVER_0: line too long [100000] dropped")) << d.Output();
  EXPECT_TRUE(WaitTrafficLine(d, " << inc_0 [4] : 6C617374")) << d.Output();
  EXPECT_EQ(d.CountLines("line too long"), 1u) << d.Output();
  EXPECT_EQ(d.CountLines(" << inc_0 ["), 3u) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// Settings that the line cannot carry keep the port closed and say why.
TEST(SerialRelay, RefusedSettingsKeepThePortClosed) {
  TTempDir dir;
  TPtyPair pty;
  const std::string ini = WriteIni(dir, {SerialEnd(pty.Path(), {}, {{"StopBits", "1"}})}, {UdpClientTo(FreePort())});
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  EXPECT_TRUE(d.WaitForLine("Receiver_0: open serial IF failed")) << d.Output();
  EXPECT_TRUE(d.WaitForLine("RECEIVER_0: open " + pty.Path() +
                            ": one and a half stop bits are not available on this system; stays closed"))
      << d.Output();
  EXPECT_EQ(d.CountLines("Receiver: " + pty.Path()), 0u) << d.Output();
}

// A serial sender writes every block down its line; with Duplex, what
// comes back up the line is an answer for the receivers.
TEST(SerialRelay, SenderWritesBlocksAndReadsAnswersWithDuplex) {
  TTempDir dir;
  TPtyPair pty;
  const int in = FreePort();
  const std::string ini = WriteIni(dir, {UdpServerOn(in)}, {SerialEnd(pty.Path(), {{"Duplex", "1"}, {"bLogHex", "1"}})});
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  ASSERT_TRUE(d.WaitForLine("SERIAL-IF: " + pty.Path() + " connected")) << d.Output();
  TFd client = UdpSocket();
  ASSERT_TRUE(SendTo(client.Get(), in, "block1"));
  EXPECT_EQ(pty.Read(6), "block1");
  ASSERT_TRUE(SendTo(client.Get(), in, "block2"));
  EXPECT_EQ(pty.Read(6), "block2");
  EXPECT_TRUE(WaitTrafficLine(d, " >> out_0 [6] : 626C6F636B31")) << d.Output();
  ASSERT_TRUE(pty.Write("reply"));
  EXPECT_EQ(Receive(client.Get()), "reply");
  EXPECT_TRUE(WaitTrafficLine(d, " << inc [5] : 7265706C79")) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

TEST(SerialRelay, SimplexSenderReadsNoAnswers) {
  TTempDir dir;
  TPtyPair pty;
  const int in = FreePort();
  const std::string ini = WriteIni(dir, {UdpServerOn(in)}, {SerialEnd(pty.Path())});
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine("SERIAL-IF: " + pty.Path() + " connected")) << d.Output();
  TFd client = UdpSocket();
  ASSERT_TRUE(SendTo(client.Get(), in, "go"));
  EXPECT_EQ(pty.Read(2), "go");
  ASSERT_TRUE(pty.Write("reply"));
  EXPECT_EQ(Receive(client.Get(), 1000), "");
  EXPECT_EQ(d.CountLines(" << inc ["), 0u);
}

// A line nobody reads while blocks come, then SIGTERM: every block counted
// delivered (its " >> out_0" line) is still there for the reader after the
// daemon has ended. Each block carries its number in its first bytes, which
// the shortened console line still shows.
TEST(SerialRelay, BlocksCountedDeliveredStayOnTheLineAfterTheShutdown) {
  TTempDir dir;
  TPtyPair pty;
  const int in = FreePort();
  const std::string ini = WriteIni(dir, {UdpServerOn(in)}, {SerialEnd(pty.Path(), {{"bLogHex", "0"}})});
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine("SERIAL-IF: " + pty.Path() + " connected")) << d.Output();
  constexpr int kBlocks = 400;
  std::vector<std::string> blocks;
  TFd client = UdpSocket();
  for (int i = 0; i < kBlocks; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "B%04d:", i);
    blocks.push_back(id + std::string(94, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(SendTo(client.Get(), in, blocks.back()));
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  // Until the line takes no more or every block went.
  size_t sent = 0;
  for (size_t now = d.CountLines(" >> out_0 [100] : B"); now != sent && now < kBlocks;
       now = d.CountLines(" >> out_0 [100] : B")) {
    sent = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.WaitExit(20000)) << d.Output();
  std::vector<int> delivered;
  for (const auto& l : d.Lines()) {
    const size_t at = l.find(" >> out_0 [100] : B");
    if (at != std::string::npos) delivered.push_back(std::stoi(l.substr(at + 19, 4)));
  }
  ASSERT_FALSE(delivered.empty()) << d.Output();
  // Blocks go down the line in the order of their lines; a block whose
  // write was cut short by the shutdown may leave a piece between them.
  const std::string line = pty.ReadFor(3000);
  size_t from = 0;
  for (int id : delivered) {
    const size_t at = line.find(blocks[id], from);
    ASSERT_NE(at, std::string::npos) << "block " << id << " of " << delivered.size() << " delivered, "
                                     << line.size() << " bytes on the line";
    from = at + blocks[id].size();
  }
  EXPECT_EQ(d.CountLines("still queued at close"), 0u) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// A serial receiver on a device that a symlink names, so that the device
// can go away and come back under the same name; the check timer finds it
// again (its period shortened, so the test waits no 5 s).
struct VanishingDevice : ::testing::Test {
  void Start(TKeys serial = {}) {
    ASSERT_EQ(symlink(pty->Path().c_str(), link.c_str()), 0);
    const std::string ini = WriteIni(dir, {SerialEnd(link, {}, serial)}, {UdpClientTo(LocalPort(peer.Get()))});
    d = std::make_unique<TDaemonProcess>(std::vector<std::string>{"-f", ini});
    ASSERT_TRUE(d->WaitForLine("Receiver: " + link + " connected")) << d->Output();
  }
  void Vanish() {
    pty.reset();
    unlink(link.c_str());
    ASSERT_TRUE(d->WaitForLine("Receiver: " + link + " closed")) << d->Output();
  }
  void ComeBack() {
    pty = std::make_unique<TPtyPair>();
    ASSERT_EQ(symlink(pty->Path().c_str(), link.c_str()), 0);
    ASSERT_TRUE(d->WaitForCount("Receiver: " + link + " connected", 2)) << d->Output();
  }
  const TScopedEnv check = ShortCheckPeriod(200);
  TTempDir dir;
  const std::string link = dir.Path() + "/tty";
  std::unique_ptr<TPtyPair> pty = std::make_unique<TPtyPair>();
  TFd peer = UdpSocket();
  std::unique_ptr<TDaemonProcess> d;
};

TEST_F(VanishingDevice, IsReopenedWhenItComesBack) {
  Start();
  ASSERT_TRUE(pty->Write("one"));
  EXPECT_EQ(Receive(peer.Get()), "one");
  Vanish();
  EXPECT_TRUE(d->WaitForLine("Receiver_0: open serial IF failed")) << d->Output();
  ComeBack();
  ASSERT_TRUE(pty->Write("two"));
  EXPECT_EQ(Receive(peer.Get()), "two");
  EXPECT_TRUE(NoSanitizerReport(*d)) << d->Output();
}

// The device goes while an over-long line is being dropped: the drop ends
// with the device and is told once, at the first opening tried after it
// went (which may come right after its closed line), and the first line on
// the new opening is a line of its own, not the end of the dropped one.
TEST_F(VanishingDevice, CutsADropShortAndTheDropIsTold) {
  Start({{"LineCrLf", "1"}});
  // Once all of it is written the daemon has read far more than one piece
  // of 65,535 bytes (a pty holds much less), so the drop is under way.
  ASSERT_TRUE(pty->Write(std::string(4 * 65535, 'a')));
  Vanish();
  EXPECT_TRUE(d->WaitForLine("RECEIVER_0: line too long [")) << d->Output();
  ComeBack();
  ASSERT_TRUE(pty->Write("two\r\n"));
  EXPECT_EQ(Receive(peer.Get()), "two") << d->Output();
  EXPECT_EQ(d->CountLines("line too long"), 1u) << d->Output();
  EXPECT_TRUE(NoSanitizerReport(*d)) << d->Output();
}

// A serial line is never held up by the other endpoints: a TCP client whose
// peer does not answer (a listener with a full backlog), peers and local
// addresses whose name server never answers (a preloaded resolver that hangs
// on names ending in ".slow.test"). The bounds are measured from the events
// they are about: the start from the configuration read, each line from its
// write to the kernel's receive stamp at the UDP peer, SIGTERM to the
// process's end.
class NeverHeldUp : public ::testing::Test {
 protected:
  static constexpr int kLines = 40;
  // The bounds of the relay; a sanitizer build runs several times slower
  // and gets more room for what it slows down, still far below the
  // seconds a held-up main thread costs.
  static constexpr int64_t kStartBoundMs = kSanitized ? 2000 : 1000;
  static constexpr int64_t kLineBoundMs = kSanitized ? 1000 : 300;
  static constexpr int64_t kStopBoundMs = 3500;

  void SetUp() override { ASSERT_FALSE(pty.Path().empty()); }

  // Starts the daemon on receivers (the serial line first) and senders (the
  // UDP peer first); the start line must follow the banner within the bound.
  void Start(std::vector<TEndpoint> receivers, std::vector<TEndpoint> senders) {
    receivers.insert(receivers.begin(), SerialEnd(pty.Path()));
    senders.insert(senders.begin(), UdpClientTo(LocalPort(peer.Get())));
    const std::string ini = WriteIni(dir, receivers, senders);
    TScopedEnv preload("LD_PRELOAD", PluginPath("hang_names"));
    // The preloaded library comes before the sanitizer's runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    TScopedEnv asanOptions("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    TScopedEnv check = ShortCheckPeriod(200);
    d = std::make_unique<TDaemonProcess>(std::vector<std::string>{"-f", ini});
    // From the configuration read (the start's waits begin there).
    ASSERT_TRUE(d->WaitForLine("configuration found: ")) << d->Output();
    const int64_t begun = tarvex::MonotonicMs();
    ASSERT_TRUE(d->WaitForLine(kStarted)) << d->Output();
    EXPECT_LT(tarvex::MonotonicMs() - begun, kStartBoundMs) << d->Output();
    ASSERT_TRUE(d->WaitForLine("Receiver: " + pty.Path() + " connected")) << d->Output();
  }

  // Lines of 8 bytes at 20/s: every one reaches the UDP peer in time.
  void SerialLinesArriveInTime() {
    std::map<std::string, int64_t> written;  // line, CLOCK_REALTIME ns
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "line" + std::string(i < 10 ? "00" : "0") + std::to_string(i) + "\n";
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      written[line] = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
      ASSERT_TRUE(pty.Write(line));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int64_t slowestNs = 0;
    size_t got = 0;
    // Lines that wait in the port together arrive in one block.
    for (TStamped s = ReceiveStamped(peer.Get(), 10000); !s.Data.empty() && got < written.size();
         s = ReceiveStamped(peer.Get(), 3000)) {
      for (size_t at = 0; at < s.Data.size(); at += 8, ++got) {
        const auto it = written.find(s.Data.substr(at, 8));
        ASSERT_NE(it, written.end()) << s.Data;
        slowestNs = std::max(slowestNs, s.Ns - it->second);
      }
    }
    EXPECT_EQ(got, written.size()) << d->Output();
    EXPECT_LT(slowestNs / 1000000, kLineBoundMs);
  }

  void StopsInTime() {
    const int64_t start = tarvex::MonotonicMs();
    d->Signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(d->WaitExit(20000, &status)) << d->Output();
    EXPECT_LT(tarvex::MonotonicMs() - start, kStopBoundMs) << d->Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << d->Output();
    EXPECT_TRUE(NoSanitizerReport(*d)) << d->Output();
  }

  TTempDir dir;
  TPtyPair pty;
  TFd peer = StampedUdpSocket();
  std::unique_ptr<TDaemonProcess> d;
};

TEST_F(NeverHeldUp, ByATcpPeerThatDoesNotAnswer) {
  TBlackHole hole;
  ASSERT_TRUE(hole.Ok());
  TEndpoint tcp{{{"Protocol", "1"}, {"bIpServer", "0"}, {"IpAddr", "127.0.0.1"}, {"IpPort", std::to_string(hole.Port())}}, {}};
  Start({}, {tcp});
  SerialLinesArriveInTime();
  // The connect under way is not open, and no second one starts.
  EXPECT_EQ(d->CountLines("SENDER_1: Connected"), 0u);
  StopsInTime();
}

TEST_F(NeverHeldUp, ByNamesThatNeverResolve) {
  const auto named = [](const char* protocol, const std::string& ip, int port) {
    return TEndpoint{{{"Protocol", protocol}, {"bIpServer", "0"}, {"IpAddr", ip}, {"IpPort", std::to_string(port)}}, {}};
  };
  const auto bound = [](const std::string& name) {
    return TEndpoint{{{"Protocol", "0"}, {"bIpServer", "1"}, {"bBind", "1"}, {"BindIp", name},
                      {"IpPort", std::to_string(FreePort())}},
                     {}};
  };
  Start({bound("r1.slow.test"), bound("r2.slow.test"), bound("r3.slow.test")},
        {named("0", "peer.slow.test", 5000), named("1", "other.slow.test", 5001), named("0", "localhost", 5002)});
  // Described as written while the name server is silent; as the address
  // where it answered.
  EXPECT_TRUE(d->WaitForLine("UDP Client DEST: peer.slow.test:5000 ")) << d->Output();
  EXPECT_TRUE(d->WaitForLine("UDP Client DEST: 127.0.0.1:5002 ")) << d->Output();
  SerialLinesArriveInTime();
  // One refusal line each, with one reason, over many checks.
  for (const std::string line :
       {"SENDER_1: IpAddr=peer.slow.test: no answer from the name server; stays closed",
        "SENDER_2: IpAddr=other.slow.test: no answer from the name server; stays closed",
        "RECEIVER_1: BindIp=r1.slow.test: no answer from the name server; stays closed",
        "RECEIVER_3: BindIp=r3.slow.test: no answer from the name server; stays closed"})
    EXPECT_EQ(d->CountLines(line), 1u) << line << "\n" << d->Output();
  EXPECT_EQ(d->CountLines("stays closed"), 5u) << d->Output();
  StopsInTime();
}

}  // namespace
