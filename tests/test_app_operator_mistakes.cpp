// The real daemon against an operator's mistakes: a mistyped command line,
// a missing file, a file that is no configuration, mistyped keys and
// sections, values a key cannot take, port keys and a Protocol out of
// range, ports in use, a peer that refuses, serial devices that do not
// open, local addresses given as names, a log directory that cannot be
// made, a missing IPC library. Each gets one clear, whole line, and no
// more however often the check tries again; nothing opens by surprise.
//
// The check runs every 300 ms here instead of every 5 s: "nothing more"
// is watched over at least eight checks, more than 12 s of real checks
// would bring.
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
#include "support/pty_pair.h"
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

// Lines that are exactly line: whole, never cut.
size_t CountExact(TDaemonProcess& d, const std::string& line) {
  const auto lines = d.Lines();
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// The status lines of one endpoint ("RECEIVER_0: ..."), in order.
std::vector<std::string> LinesOf(TDaemonProcess& d, const std::string& prefix) {
  std::vector<std::string> of;
  for (const auto& l : d.Lines())
    if (l.rfind(prefix, 0) == 0) of.push_back(l);
  return of;
}

// Eight checks of 300 ms: what the daemon says more would show by then.
constexpr int kCheckMs = 300;
constexpr int kManyChecksMs = 8 * kCheckMs;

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

// -f without a name and a file that is not there end the run, saying what
// was looked for.
TEST(OperatorMistakes, AMissingFileIsNamed) {
  TTempDir dir;
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-f"}, "error: configuration file not found: no file name after -f"},
      {{"-f", dir.Path() + "/relay.ini"}, "error: configuration file not found: " + dir.Path() + "/relay.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TDaemonProcess d(c.args);
    EXPECT_EQ(ExitStatus(d), 2) << d.Output();
    EXPECT_EQ(CountExact(d, c.line), 1u) << d.Output();
    EXPECT_TRUE(HasLine(d, kUsage)) << d.Output();
    EXPECT_EQ(d.CountLines("RECEIVER_"), 0u) << d.Output();
  }
}

// What the file says that is not taken as written is told at start, once
// each, naming the file, the section and the key; the file still runs.
TEST(OperatorMistakes, MistypedKeysSectionsAndValuesAreToldAndTheFileRuns) {
  const auto check = ShortCheckPeriod(kCheckMs);
  TTempDir dir;
  TFd peer = UdpSocket();
  const int in = FreePort();
  const std::string ini = dir.WriteFile(
      "relay.ini",
      "Protocol=1\n"
      "[General]\nNoOfReceivers=1\nNoOfSenders=1\nCtrlAct=true\n"
      "[Receiver_1]\nProtocl=1\nbIpServer=1\nbLogHex=0\nIpPort=" + std::to_string(in) + "\nIpPort=5000\n"
      "IpAddr 127.0.0.1\n"
      "[Reciever_1]\nIpPort=1\n"
      "[Receiver_2]\nIpPort=1\n"
      "[Sender_1]\nbIpServer=0\nbLogHex=0\nRcvTimeOut=5000 ; ms\nIpPort=" + std::to_string(LocalPort(peer.Get())) +
      "\n[receiver_1]\nIpPort=2\n");
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  const std::string notes[] = {
      ini + ": line 1 stands before the first section, ignored: Protocol=1",
      ini + " [Receiver_1]: IpPort again at line 11, ignored: the one at line 10 counts",
      ini + " [Receiver_1]: line 12 has no \"=\", ignored: IpAddr 127.0.0.1",
      ini + ": [receiver_1] again at line 22, ignored: the one at line 6 counts",
      ini + " [General]: CtrlAct=true is no Boolean (1 or 0), false taken",
      ini + " [Sender_1]: RcvTimeOut=5000 ; ms is no integer, 1000 taken",
      ini + " [Receiver_1]: unknown key Protocl, ignored",
      ini + ": unknown section [Reciever_1], ignored",
      ini + ": [Receiver_2] not read: NoOfReceivers=1",
  };
  for (const auto& n : notes) EXPECT_EQ(CountExact(d, n), 1u) << n << "\n" << d.Output();
  EXPECT_EQ(d.CountLines(ini + ":") + d.CountLines(ini + " ["), std::size(notes)) << d.Output();
  EXPECT_EQ(d.CountLines("ControlServer"), 0u) << d.Output();  // CtrlAct=true is false
  // The rest runs as written.
  TFd src = UdpSocket();
  EXPECT_TRUE(WaitUntilSent([&] { SendTo(src.Get(), in, "kept"); }, [&] { return Receive(peer.Get(), 100) == "kept"; }))
      << d.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(kManyChecksMs));
  for (const auto& n : notes) EXPECT_EQ(CountExact(d, n), 1u) << n;
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// A port in use keeps a UDP, TCP and HTTP server closed with one line each
// that names the address and the reason, beside the line monitors know;
// each opens once the port is free.
TEST(OperatorMistakes, APortInUseIsToldOnceAndOpensOnceFree) {
  const auto check = ShortCheckPeriod(kCheckMs);
  TTempDir dir;
  TFd udp = UdpSocket(), tcp = TcpListener(), http = TcpListener(), ctrl = UdpSocket();
  const int udpPort = LocalPort(udp.Get()), tcpPort = LocalPort(tcp.Get()), httpPort = LocalPort(http.Get());
  const std::string ini = WriteRelayIni(dir, {{0, true, udpPort, {}}, {1, true, tcpPort, {}}, {4, true, httpPort, {}}},
                                        {{0, false, FreePort(), {}}},
                                        "CtrlAct=1\nCtrlPort=" + std::to_string(LocalPort(ctrl.Get())) + "\n");
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  auto inUse = [](int port) { return "bind to 127.0.0.1:" + std::to_string(port) + ": Address already in use; stays closed"; };
  const std::vector<std::string> udpLines = {"RECEIVER_0: Error", "RECEIVER_0: " + inUse(udpPort)};
  const std::vector<std::string> tcpLines = {"RECEIVER_1: Error", "RECEIVER_1: " + inUse(tcpPort)};
  const std::vector<std::string> httpLines = {"RECEIVER_2: " + inUse(httpPort)};
  ASSERT_TRUE(d.WaitForLine(httpLines[0])) << d.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(kManyChecksMs));
  EXPECT_EQ(LinesOf(d, "RECEIVER_0: "), udpLines) << d.Output();
  EXPECT_EQ(LinesOf(d, "RECEIVER_1: "), tcpLines) << d.Output();
  EXPECT_EQ(LinesOf(d, "RECEIVER_2: "), httpLines) << d.Output();
  EXPECT_EQ(CountExact(d, "HTTP-Thread binding error: 98"), 1u) << d.Output();
  // The control server opens once, at start: what it tried and why.
  EXPECT_EQ(CountExact(d, "CtrlServer : bind to 127.0.0.1:" + std::to_string(LocalPort(ctrl.Get())) +
                             ": Address already in use"),
            1u)
      << d.Output();
  EXPECT_EQ(CountExact(d, "ControlServer connection error"), 1u) << d.Output();

  udp.Reset();
  tcp.Reset();
  http.Reset();
  for (const char* r : {"RECEIVER_0: ", "RECEIVER_1: ", "RECEIVER_2: "})
    EXPECT_TRUE(d.WaitForLine(std::string(r) + "opened after all")) << d.Output();
  EXPECT_EQ(CountExact(d, "RECEIVER_0: Listening"), 1u) << d.Output();
  EXPECT_EQ(CountExact(d, "RECEIVER_1: Listening"), 1u) << d.Output();
  // The HTTP server says so only once it listens.
  TFd conn = TcpConnect(httpPort);
  EXPECT_TRUE(conn.Valid()) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

// A TCP peer that refuses, a serial device that is not there and one that
// is no serial device: one line each with the reason, beside the line
// monitors know, however often the check tries; each opens once the cause
// is gone. Settings the line cannot carry are told once too.
TEST(OperatorMistakes, ARefusedPeerAndSerialDevicesAreToldOnceAndOpenOnceMended) {
  const auto check = ShortCheckPeriod(kCheckMs);
  TTempDir dir;
  TPtyPair ptyIn, ptyOut, ptyRefused;
  ASSERT_FALSE(ptyIn.Path().empty());
  const int peerPort = FreePort(SOCK_STREAM);
  const std::string missing = dir.Path() + "/ttyMissing";
  const std::string notSerial = dir.WriteFile("ttyFile", "a file");
  const std::string ini = dir.WriteFile(
      "relay.ini",
      "[General]\nNoOfReceivers=2\nNoOfSenders=2\n"
      "[Receiver_1]\nProtocol=2\n[Serial_R_1]\nDevice=" + missing + "\n"
      "[Receiver_2]\nProtocol=2\n[Serial_R_2]\nStopBits=1\nDevice=" + ptyRefused.Path() + "\n"
      "[Sender_1]\nProtocol=1\nbIpServer=0\nIpPort=" + std::to_string(peerPort) + "\n"
      "[Sender_2]\nProtocol=2\n[Serial_S_2]\nDevice=" + notSerial + "\n");
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  const std::vector<std::string> missingLines = {"RECEIVER_0: open " + missing + ": No such file or directory; stays closed"};
  const std::vector<std::string> refusedLines = {
      "RECEIVER_1: open " + ptyRefused.Path() + ": one and a half stop bits are not available on this system; stays closed"};
  const std::vector<std::string> peerLines = {
      "SENDER_0: Error", "SENDER_0: connect to 127.0.0.1:" + std::to_string(peerPort) + ": Connection refused; stays closed"};
  const std::vector<std::string> fileLines = {
      "SENDER_1: open " + notSerial + ": not a serial device: Inappropriate ioctl for device; stays closed"};
  ASSERT_TRUE(d.WaitForLine(fileLines[0])) << d.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(kManyChecksMs));
  EXPECT_EQ(LinesOf(d, "RECEIVER_0: "), missingLines) << d.Output();
  EXPECT_EQ(LinesOf(d, "RECEIVER_1: "), refusedLines) << d.Output();
  EXPECT_EQ(LinesOf(d, "SENDER_0: "), peerLines) << d.Output();
  EXPECT_EQ(LinesOf(d, "SENDER_1: "), fileLines) << d.Output();
  EXPECT_EQ(CountExact(d, "Receiver_0: open serial IF failed"), 1u) << d.Output();
  EXPECT_EQ(CountExact(d, "Receiver_1: open serial IF failed"), 1u) << d.Output();
  EXPECT_EQ(CountExact(d, "Sender: open serial IF failed"), 1u) << d.Output();
  // The port's own line for the failure is not said beside the rule's.
  EXPECT_EQ(d.CountLines("Receiver: "), 0u) << d.Output();
  EXPECT_EQ(d.CountLines("SERIAL-IF: "), 0u) << d.Output();

  // The causes go: the peer listens, the devices are there.
  TFd peer = TcpListener(peerPort);
  std::filesystem::create_symlink(ptyIn.Path(), missing);
  std::filesystem::remove(notSerial);
  std::filesystem::create_symlink(ptyOut.Path(), notSerial);
  for (const char* e : {"RECEIVER_0: ", "SENDER_0: ", "SENDER_1: "})
    EXPECT_TRUE(d.WaitForLine(std::string(e) + "opened after all")) << d.Output();
  EXPECT_EQ(CountExact(d, "SENDER_0: Connected"), 1u) << d.Output();
  // The port's own lines, cut on the console as every status line: the
  // device now opened, said once.
  EXPECT_EQ(d.CountLines("Receiver: " + missing), 1u) << d.Output();
  EXPECT_EQ(d.CountLines("SERIAL-IF: " + notSerial), 1u) << d.Output();
  EXPECT_EQ(LinesOf(d, "RECEIVER_1: "), refusedLines) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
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

