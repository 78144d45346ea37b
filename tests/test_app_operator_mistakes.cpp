// The real daemon against an operator's mistakes: a mistyped command line,
// a file that is no configuration, port keys and a Protocol out of range,
// local addresses given as names, a log directory that cannot be made, a
// missing IPC library. Each gets a clear line; nothing opens by surprise.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "test_app_relay_config.h"

using namespace tarvex::test;

namespace {

const char kUsage[] = "usage: Tarvex [OPTION] ...";

bool HasLine(TDaemonProcess& d, const std::string& line) {
  const auto lines = d.Lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Runs the daemon until it ends by itself; its exit status, -1 when it did not.
int ExitStatus(TDaemonProcess& d) {
  int status = -1;
  if (!d.WaitExit(15000, &status) || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

// A word the daemon does not know ends the run before anything is opened;
// the words it knows keep working.
TEST(OperatorMistakes, AnUnknownWordOnTheCommandLineOpensNothing) {
  TTempDir dir;
  const std::string ini = dir.WriteFile("relay.ini", "[General]\nNoOfReceivers=1\n");
  const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"-x"}, "error: unknown option -x"},
      {{"--version"}, "error: unknown option --version"},
      {{"-F", ini}, "error: unknown option -F"},
      {{ini}, "error: unexpected argument relay.ini"},
      {{"-f", ini, "extra"}, "error: unexpected argument extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = c.args;
    if (args == std::vector<std::string>{ini}) args = {"relay.ini"};
    TDaemonProcess d(args, dir.Path());
    EXPECT_EQ(ExitStatus(d), 2) << d.Output();
    EXPECT_TRUE(HasLine(d, c.line)) << d.Output();
    EXPECT_TRUE(HasLine(d, kUsage)) << d.Output();
    EXPECT_EQ(d.CountLines("RECEIVER_"), 0u) << d.Output();
    EXPECT_EQ(d.CountLines("default configuration"), 0u) << d.Output();
    EXPECT_EQ(d.CountLines(kStarted), 0u) << d.Output();
  }
  // -fNAME and -f NAME both name the file.
  const int port = FreePort();
  const std::string named = dir.WriteFile("named.ini", "[General]\nNoOfReceivers=1\nNoOfSenders=1\n[Receiver_1]\nIpPort=" +
                                                           std::to_string(port) + "\n[Sender_1]\nbIpServer=0\nIpPort=" +
                                                           std::to_string(FreePort()) + "\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-f" + named}, {"-f", named}}) {
    TDaemonProcess d(args);
    EXPECT_TRUE(d.WaitForLine(kStarted)) << d.Output();
    EXPECT_TRUE(HasLine(d, "configuration found: " + named)) << d.Output();
    EXPECT_TRUE(HasLine(d, "UDP Server PORT: " + std::to_string(port) + " ")) << d.Output();
    d.Kill();
  }
}

// A file of random bytes, or text without a section, is refused; an empty
// file or one of comments only keeps the defaults.
TEST(OperatorMistakes, AFileThatIsNoConfigurationIsRefused) {
  TTempDir dir;
  std::string random(4096, '\0');
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 131 + 7) % 251);
  const struct {
    const char* name;
    std::string text;
    const char* line;
  } refused[] = {
      {"random.bin", random, "holds a NUL byte"},
      {"nul.ini", std::string("[General]\nNoOfReceivers=1\n\0\n", 28), "holds a NUL byte"},
      {"prose.ini", "This is a note.\nIpPort=4000\n", "has no [section] line"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.WriteFile(c.name, c.text);
    TDaemonProcess d({"-f", file});
    EXPECT_EQ(ExitStatus(d), 2) << d.Output();
    EXPECT_EQ(d.CountLines(std::string("error: configuration file ") + file + " " + c.line), 1u) << d.Output();
    EXPECT_EQ(d.CountLines("RECEIVER_"), 0u) << d.Output();
  }
  for (const char* text : {"", "\n  \n; only a comment\n"}) {
    SCOPED_TRACE(text);
    TDaemonProcess d({"-f", dir.WriteFile("empty.ini", text)});
    EXPECT_TRUE(d.WaitForLine(kStarted)) << d.Output();
    EXPECT_TRUE(HasLine(d, "UDP Server PORT: 12345 ")) << d.Output();
    d.Kill();
  }
}

TEST(OperatorMistakes, ADirectoryIsNoConfigurationFile) {
  TTempDir dir;
  TDaemonProcess d({"-f", dir.Path()});
  EXPECT_EQ(ExitStatus(d), 2) << d.Output();
  EXPECT_TRUE(HasLine(d, "error: configuration file " + dir.Path() + " is a directory")) << d.Output();
  EXPECT_TRUE(HasLine(d, kUsage));
  EXPECT_EQ(d.CountLines("RECEIVER_"), 0u) << d.Output();
}

// One line for each, at start, naming the endpoint, the key and the value;
// the 5 s check says nothing more; the endpoints beside them work.
TEST(OperatorMistakes, ValuesThatCannotWorkGiveOneLineAndStayClosed) {
  const auto check = ShortCheckPeriod(300);
  TTempDir dir;
  TFd peer = UdpSocket();
  const int good = FreePort();
  const std::string ini = dir.WriteFile(
      "relay.ini",
      "[General]\nNoOfReceivers=5\nNoOfSenders=3\nCtrlAct=1\nCtrlPort=0\n"
      "[Receiver_1]\nbIpServer=1\nIpPort=99999\n"
      "[Receiver_2]\nProtocol=1\nbIpServer=1\nIpPort=-5\n"
      "[Receiver_3]\nProtocol=7\n"
      "[Receiver_4]\nProtocol=4\nbIpServer=1\nIpPort=0\n"
      "[Receiver_5]\nbIpServer=1\nbLogHex=0\nIpPort=" + std::to_string(good) + "\n"
      "[Sender_1]\nProtocol=1\nbIpServer=0\nIpPort=80\nbBind=1\nBindIp=127.0.0.1\nBindPort=70000\n"
      "[Sender_2]\nProtocol=-1\n"
      "[Sender_3]\nbIpServer=0\nbLogHex=0\nIpPort=" + std::to_string(LocalPort(peer.Get())) + "\n");
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  const std::string lines[] = {
      "RECEIVER_0: IpPort=99999 is out of 1-65535; stays closed",
      "RECEIVER_1: IpPort=-5 is out of 1-65535; stays closed",
      "RECEIVER_2: Protocol=7 is no endpoint kind (0-4); stays closed",
      "RECEIVER_3: IpPort=0 is out of 1-65535; stays closed",
      "SENDER_0: BindPort=70000 is out of 1-65535; stays closed",
      "SENDER_1: Protocol=-1 is no endpoint kind (0-4); stays closed",
  };
  for (const auto& l : lines) EXPECT_TRUE(d.WaitForLine(l)) << l << "\n" << d.Output();
  EXPECT_TRUE(HasLine(d, "CtrlServer : CtrlPort=0 is out of 1-65535")) << d.Output();
  EXPECT_TRUE(HasLine(d, "ControlServer connection error")) << d.Output();
  // The good pair relays meanwhile, and many checks later each line stands once.
  TFd src = UdpSocket();
  EXPECT_TRUE(WaitUntilSent([&] { SendTo(src.Get(), good, "fine"); }, [&] { return Receive(peer.Get(), 100) == "fine"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  for (const auto& l : lines) EXPECT_EQ(d.CountLines(l), 1u) << l << "\n" << d.Output();
  EXPECT_EQ(d.CountLines(": Error"), 0u) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// Local addresses given as names are resolved to IPv4, shown dotted and
// opened there; a name that does not resolve is told once, however often
// the check tries it again.
TEST(OperatorMistakes, LocalNamesAreResolvedAndAnUnknownNameIsToldOnce) {
  const auto check = ShortCheckPeriod(300);
  TTempDir dir;
  TFd peer = UdpSocket();
  const int udp = FreePort(), tcp = FreePort(SOCK_STREAM), lost = FreePort();
  const std::string ini = dir.WriteFile(
      "relay.ini",
      "[General]\nNoOfReceivers=3\nNoOfSenders=1\n"
      "[Receiver_1]\nbIpServer=1\nbLogHex=0\nbBind=1\nBindIp=localhost\nIpPort=" + std::to_string(udp) + "\n"
      "[Receiver_2]\nProtocol=1\nbIpServer=1\nbLogHex=0\nbBind=1\nIpAddr=localhost\nIpPort=" + std::to_string(tcp) + "\n"
      "[Receiver_3]\nbIpServer=1\nbBind=1\nBindIp=no-such-host.invalid\nIpPort=" + std::to_string(lost) + "\n"
      "[Sender_1]\nbIpServer=0\nbLogHex=0\nIpPort=" + std::to_string(LocalPort(peer.Get())) + "\n");
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  EXPECT_TRUE(HasLine(d, "UDP Server PORT: " + std::to_string(udp) + " BIND: 127.0.0.1 ")) << d.Output();
  EXPECT_TRUE(HasLine(d, "TCP Server: 127.0.0.1:" + std::to_string(tcp) + " BIND: 127.0.0.1 ")) << d.Output();
  EXPECT_TRUE(HasLine(d, "UDP Server PORT: " + std::to_string(lost) + " BIND: no-such-host.invalid ")) << d.Output();

  TFd src = UdpSocket();
  EXPECT_TRUE(WaitUntilSent([&] { SendTo(src.Get(), udp, "by name"); }, [&] { return Receive(peer.Get(), 100) == "by name"; }))
      << d.Output();
  TFd conn;
  ASSERT_TRUE(WaitUntil([&] { return (conn = TcpConnect(tcp)).Valid(); }, 10000)) << d.Output();
  SendAll(conn.Get(), "over tcp");
  EXPECT_EQ(Receive(peer.Get()), "over tcp");

  const std::string refused = "RECEIVER_2: BindIp=no-such-host.invalid: ";
  ASSERT_TRUE(d.WaitForLine(refused)) << d.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  // Retried at every check, told once (or twice, when the resolver was slow
  // the first time and failed later).
  EXPECT_LE(d.CountLines(refused), 2u) << d.Output();
  EXPECT_EQ(d.CountLines("RECEIVER_2: Error"), 0u) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

TEST(OperatorMistakes, ALogDirectoryThatCannotBeMadeIsToldWithItsReason) {
  TTempDir dir;
  const std::string file = dir.WriteFile("file", "not a directory");
  const struct {
    std::string path, reason;
  } cases[] = {
      {"/proc/tarvex-logs", "cannot be created: "},
      {file + "/logs", "cannot be created: Not a directory"},
      {file, "is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string ini = dir.WriteFile("relay.ini", "[Log]\nLogAct=1\nLogPath=" + c.path +
                                                           "\n[General]\nNoOfReceivers=1\nNoOfSenders=1\n"
                                                           "[Receiver_1]\nIpPort=" + std::to_string(FreePort()) +
                                                           "\n[Sender_1]\nbIpServer=0\nIpPort=" +
                                                           std::to_string(FreePort()) + "\n");
    TDaemonProcess d({"-f", ini});
    ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
    EXPECT_EQ(d.CountLines("Logger : log directory " + c.path + " " + c.reason), 1u) << d.Output();
    EXPECT_EQ(d.CountLines("; logging is off"), 1u) << d.Output();
    EXPECT_EQ(d.CountLines("logger path:"), 0u) << d.Output();
    d.Kill();
  }
}

// Without libkestrin.so beside it, the daemon says what the loader said.
TEST(OperatorMistakes, AMissingIpcLibraryIsToldInTheLoadersWords) {
  TTempDir dir;
  const std::string lonely = dir.Path() + "/tarvex";
  std::filesystem::copy_file(TarvexBinary(), lonely);
  const std::string ini = dir.WriteFile("relay.ini", "[General]\nNoOfReceivers=1\nNoOfSenders=1\n"
                                                     "[Receiver_1]\nProtocol=3\nIpcId=Mistakes\n"
                                                     "[Sender_1]\nbIpServer=0\nIpPort=" +
                                                         std::to_string(FreePort()) + "\n");
  TDaemonProcess d({"-f", ini}, "", lonely);
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  EXPECT_TRUE(HasLine(d, "IPC-lib version: n/a")) << d.Output();
  const std::string loader = "libkestrin.so: cannot open shared object file";
  EXPECT_TRUE(d.WaitForLine("IPC-lib: " + dir.Path() + "/" + loader)) << d.Output();
  EXPECT_TRUE(d.WaitForLine("IPC-Receiver_0: IpcCreateServer not found: " + dir.Path() + "/" + loader)) << d.Output();
}

