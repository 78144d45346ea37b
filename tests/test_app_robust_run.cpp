// The real daemon under what an operator's surroundings do to it: a console
// nobody reads, a log directory that breaks, stop signals, a start that
// fails, and extreme intervals. The relay goes on, or ends as it says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace tarvex::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kStarted = "======== start listeners + senders ========";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The day file's name for the local date at time t.
std::string DayFile(const std::string& dir, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char name[64];
  std::snprintf(name, sizeof name, "/0_%04d_%02d_%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return dir + name;
}

// A UDP server receiver on inPort relaying to a UDP peer on outPort; more
// keys of the sender, then more sections, may follow; general: the keys of
// [General] (one receiver, one sender when empty).
std::string RelayIni(const TTempDir& dir, int inPort, int outPort, const std::string& more = "",
                     const std::string& general = "") {
  return dir.WriteFile("relay.ini", "[General]\n" + (general.empty() ? "NoOfReceivers=1\nNoOfSenders=1\n" : general) +
                                        "[Receiver_1]\nbIpServer=1\nbLogHex=0\nIpPort=" + std::to_string(inPort) +
                                        "\n[Sender_1]\nbIpServer=0\nbLogHex=0\nIpPort=" + std::to_string(outPort) +
                                        "\n" + more);
}

std::string LogSection(const std::string& logDir) { return "[Log]\nLogAct=1\nLogPath=" + logDir + "\n"; }

// Relays one block through the daemon and returns whether the peer got it.
bool Relays(int inPort, int peer, const std::string& block) {
  TFd src = UdpSocket();
  return WaitUntilSent([&] { SendTo(src.Get(), inPort, block); }, [&] { return Receive(peer, 100) == block; });
}

}  // namespace

// Standard output into a pipe that nobody reads: relaying and the control
// server go on; the lost console lines are counted in one line once the
// console is read again, and the log file has them all.
TEST(Robust, AConsoleNobodyReadsNeverStopsTheRelay) {
  TTempDir dir;
  const std::string logDir = dir.Path() + "/logs";
  const int in = FreePort(), ctrl = FreePort();
  TFd peer = UdpSocket();
  const std::string ini = RelayIni(dir, in, LocalPort(peer.Get()), LogSection(logDir),
                                   "NoOfReceivers=1\nNoOfSenders=1\nCtrlAct=1\nCtrlIp=2130706433\nCtrlPort=" + std::to_string(ctrl) + "\n");
  TDaemonProcess d({"-f", ini}, "", TarvexBinary(), /*readOutput=*/false);
  ASSERT_TRUE(Relays(in, peer.Get(), "first"));

  // Two lines of 54 bytes per block, twice what a pipe holds, at a pace
  // the sender and the line queue keep up with.
  TFd src = UdpSocket();
  const std::string block(60, 'b');
  constexpr int kBlocks = 1200;
  int received = 0;
  for (int i = 0; i < kBlocks; ++i) {
    SendTo(src.Get(), in, block);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    while (WaitReadable(peer.Get(), 0) && Receive(peer.Get(), 0) == block) ++received;
  }
  while (Receive(peer.Get(), 2000) == block) ++received;
  // How many get through depends on the machine's load (the send thread runs
  // at the lowest priority); what shows the console never blocks is the
  // relaying and answering below, after the pipe has filled.
  EXPECT_GT(received, 0);
  // The control server still answers.
  TFd monitor = UdpSocket();
  EXPECT_TRUE(WaitUntilSent([&] { SendTo(monitor.Get(), ctrl, "STATUS"); },
                            [&] { return Receive(monitor.Get(), 100).size() == 1; }));
  ASSERT_TRUE(Relays(in, peer.Get(), "still relaying"));

  d.StartReading();
  // The console takes lines again once the reader has emptied the pipe; a
  // line that comes before (a loaded machine reads slowly) is dropped and
  // counted like the others, so this relays until one shows.
  ASSERT_TRUE(WaitUntil(
      [&] { return Relays(in, peer.Get(), "after") && d.WaitForLine(" >> out_0 [5] : after", 1000); }, 30000))
      << d.Output().substr(0, 2000);
  EXPECT_EQ(d.CountLines("Console : "), 1u);
  size_t dropped = 0;
  for (const auto& l : d.Lines())
    if (l.rfind("Console : ", 0) == 0) {
      EXPECT_EQ(std::sscanf(l.c_str(), "Console : %zu lines dropped", &dropped), 1) << l;
    }
  EXPECT_GT(dropped, 100u);
  // The log file got the traffic lines that the console dropped (all but
  // what the bounded line queue may drop under a burst).
  const size_t logged = Count(ReadFile(DayFile(logDir, std::time(nullptr))), " >> out_0 [60] : " + block);
  EXPECT_GE(logged, static_cast<size_t>(received) * 9 / 10);
  EXPECT_LT(d.CountLines(" >> out_0 [60] : "), logged);
  EXPECT_TRUE(d.Running());
}

// An injected write error (the day file is /dev/full), and a log directory
// removed while the daemon runs: each failure is shown once, relaying goes
// on, and logging comes back by itself.
TEST(Robust, ALogFileThatCannotBeWrittenNeverStopsTheRelay) {
  TTempDir dir;
  const std::string logDir = dir.Path() + "/logs";
  fs::create_directories(logDir);
  const std::string today = DayFile(logDir, std::time(nullptr));
  ASSERT_EQ(symlink("/dev/full", today.c_str()), 0);
  const int in = FreePort();
  TFd peer = UdpSocket();
  TDaemonProcess d({"-f", RelayIni(dir, in, LocalPort(peer.Get()), LogSection(logDir))});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Relays(in, peer.Get(), "full" + std::to_string(i)));
  ASSERT_TRUE(d.WaitForLine(" >> out_0 [5] : full4"));
  EXPECT_EQ(d.CountLines("Logger : Unable to write file \"" + today + "\": No space left on device"), 1u)
      << d.Output();
  EXPECT_EQ(d.CountLines("Logger : "), 1u) << d.Output();

  // The disk is "free" again: the next lines reach a real file.
  fs::remove(today);
  EXPECT_TRUE(WaitUntil([&] {
    Relays(in, peer.Get(), "back");
    return ReadFile(today).find(" >> out_0 [4] : back\r\n") != std::string::npos;
  }));

  // The directory goes away: it is made again and the lines go on.
  fs::remove_all(logDir);
  EXPECT_TRUE(WaitUntil([&] {
    Relays(in, peer.Get(), "again");
    return ReadFile(today).find(" >> out_0 [5] : again\r\n") != std::string::npos;
  }));
  EXPECT_TRUE(d.Running());
}

// At midnight (the logger's clock set a few seconds before it) the log
// directory is a plain file, so the new day file cannot be made: the
// failure is shown once, relaying goes on, and once the directory can be
// made again the new day's file appears with the lines.
TEST(Robust, ANewDayFileThatCannotBeCreatedNeverStopsTheRelay) {
  TTempDir dir;
  const std::string logDir = dir.Path() + "/logs";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const long toMidnight = 86400 - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
  const long offset = toMidnight - 4;  // the logger's midnight comes 4 s after now
  setenv("TARVEX_LOG_CLOCK_OFFSET", std::to_string(offset).c_str(), 1);
  const int in = FreePort();
  TFd peer = UdpSocket();
  TDaemonProcess d({"-f", RelayIni(dir, in, LocalPort(peer.Get()), LogSection(logDir))});
  unsetenv("TARVEX_LOG_CLOCK_OFFSET");
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  ASSERT_TRUE(Relays(in, peer.Get(), "before"));
  const std::string firstDay = DayFile(logDir, now + offset);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(firstDay).find("before") != std::string::npos; }));

  fs::rename(logDir, logDir + ".old");
  dir.WriteFile("logs", "a file where the log directory was");
  const std::string nextDay = DayFile(logDir, now + offset + 6);
  ASSERT_NE(nextDay, firstDay);
  // Past the logger's midnight, still relaying.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(Relays(in, peer.Get(), "night" + std::to_string(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(d.CountLines("Logger : Unable to create directory \"" + logDir + "/\""), 1u) << d.Output();

  fs::remove(logDir);
  EXPECT_TRUE(WaitUntil([&] {
    Relays(in, peer.Get(), "morning");
    return ReadFile(nextDay).find(" >> out_0 [7] : morning\r\n") != std::string::npos;
  })) << d.Output();
  EXPECT_NE(ReadFile(logDir + ".old" + firstDay.substr(logDir.size())).find("before"), std::string::npos);
  EXPECT_TRUE(d.Running());
}

// SIGTERM, SIGINT and SIGHUP under traffic: the run ends through the normal
// shutdown with status 0, without waiting for standard input, and every
// line of the run stands in the log file as on the console.
TEST(Robust, StopSignalsShutDownCleanly) {
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signo);
    TTempDir dir;
    const std::string logDir = dir.Path() + "/logs";
    const int in = FreePort();
    TFd peer = UdpSocket();
    TDaemonProcess d({"-f", RelayIni(dir, in, LocalPort(peer.Get()), LogSection(logDir))});
    ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
    ASSERT_TRUE(Relays(in, peer.Get(), "go"));

    std::atomic<bool> stop{false};
    std::thread traffic([&] {
      TFd src = UdpSocket();
      for (int i = 0; !stop; ++i) {
        SendTo(src.Get(), in, "block" + std::to_string(1000 + i));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    d.Signal(signo);
    int status = 0;
    const bool ended = d.WaitExit(15000, &status);
    stop = true;
    traffic.join();
    ASSERT_TRUE(ended) << d.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string log = ReadFile(DayFile(logDir, std::time(nullptr)));
    const std::string name = signo == SIGTERM ? "SIGTERM" : signo == SIGINT ? "SIGINT" : "SIGHUP";
    EXPECT_NE(log.find("Tarvex Terminated - " + name + " received\r\n"), std::string::npos) << log;
    EXPECT_EQ(d.CountLines("press any key"), 0u);
    // Every traffic line of the console stands in the file, and the other way round.
    const size_t inLines = d.CountLines(" << inc_0 [9] : block");
    const size_t outLines = d.CountLines(" >> out_0 [9] : block");
    EXPECT_GT(inLines, 20u);
    EXPECT_EQ(Count(log, " << inc_0 [9] : block"), inLines);
    EXPECT_EQ(Count(log, " >> out_0 [9] : block"), outLines);
    // The blocks waiting at the signal went out before the end (a loaded
    // machine may drop some at the queue's bound before that).
    EXPECT_GT(outLines, 0u);
  }
}

// A second signal during the shutdown ends the process at once.
TEST(Robust, ASecondSignalEndsTheProcessAtOnce) {
  TTempDir dir;
  TFd peer = UdpSocket();
  TDaemonProcess d({"-f", RelayIni(dir, FreePort(), LocalPort(peer.Get()))});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  d.Signal(SIGTERM);
  d.Signal(SIGINT);
  int status = 0;
  ASSERT_TRUE(d.WaitExit(15000, &status)) << d.Output();
  // Pending signals are taken lowest number first: whichever is taken
  // second ends the process.
  EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM)) << status;
}

// A plug-in that ends the process with exit() while every other thread is
// at work: the way out is clean, also under AddressSanitizer (the daemon's
// output is checked for sanitizer reports).
TEST(Robust, ExitWhileThreadsRunIsClean) {
  TTempDir dir;
  const int in = FreePort(), tcpIn = FreePort(SOCK_STREAM);
  TFd peer = UdpSocket();
  const std::string ini = dir.WriteFile(
      "relay.ini", "[General]\nNoOfReceivers=2\nNoOfSenders=1\n[Receiver_1]\nbIpServer=1\nIpPort=" +
                       std::to_string(in) + "\nProcFn=" + std::string(TARVEX_BIN_DIR) +
                       "/libdp_command.so\n[Receiver_2]\nProtocol=1\nbIpServer=1\nIpPort=" + std::to_string(tcpIn) +
                       "\n[Sender_1]\nbIpServer=0\nIpPort=" + std::to_string(LocalPort(peer.Get())) + "\n");
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  ASSERT_TRUE(Relays(in, peer.Get(), "warm"));
  std::vector<TFd> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(TcpConnect(tcpIn));
  ASSERT_TRUE(d.WaitForCount("RECEIVER_1: Client joined", 5));

  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    TFd src = UdpSocket();
    for (int i = 0; !stop; ++i) {
      SendTo(src.Get(), in, "t" + std::to_string(i));
      for (auto& c : clients) SendAll(c.Get(), "tcp");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  TFd src = UdpSocket();
  SendTo(src.Get(), in, "exit:7");
  int status = 0;
  const bool ended = d.WaitExit(15000, &status);
  stop = true;
  traffic.join();
  ASSERT_TRUE(ended) << d.Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status << d.Output();
}

// A start that fails is not reported as success; help is.
TEST(Robust, ExitStatusTellsHowTheRunEnded) {
  TTempDir dir;
  const std::string refused = dir.WriteFile("refused.ini", "[General]\nNoOfReceivers=100000000\n");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* line;
  } cases[] = {
      {{"-f", dir.Path() + "/missing.ini"}, 2, "error: configuration file not found"},
      {{"-f", refused}, 2, "error: configuration: NoOfReceivers"},
      {{"-h"}, 0, "usage: Tarvex [OPTION] ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    TDaemonProcess d(c.args);
    int status = -1;
    ASSERT_TRUE(d.WaitExit(15000, &status)) << d.Output();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << d.Output();
    EXPECT_TRUE(d.WaitForLine(c.line, 2000)) << d.Output();
  }
}

// Intervals of 2147483647 s (the IPC retry of a sender, the HTTP poll of a
// receiver) neither overflow nor stop the relay.
TEST(Robust, HugeIntervalsAreClamped) {
  TTempDir dir;
  const int in = FreePort();
  TFd peer = UdpSocket();
  const std::string ini = RelayIni(dir, in, LocalPort(peer.Get()),
                                   "[Sender_2]\nProtocol=3\niIpcTime=2147483647\n"
                                   "[Receiver_2]\nProtocol=4\nbIpServer=0\n"
                                   "[Receiver_Http_2]\nHttpClientGetFreq=2147483647\n",
                                   "NoOfReceivers=2\nNoOfSenders=2\n");
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  EXPECT_TRUE(Relays(in, peer.Get(), "ticks"));
  EXPECT_TRUE(d.Running());
}
