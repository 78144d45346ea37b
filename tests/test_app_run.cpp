// The real daemon driven from the outside: command line, banner, usage text,
// description lines and the console's shortening of queued lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "kestrin.h"

#include "support/daemon_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using tarvex::test::TDaemonProcess;
using tarvex::test::TTempDir;

namespace {

// HasLine compares whole lines, so each entry must match the daemon's output exactly, including
// the trailing blanks after "optional options".
const char* const kUsage[] = {
    "usage: Tarvex [OPTION] ...",
    "mandatory option",
    "  -f <config-file>       configuration file",
    "optional options                  ",
    "  -h                      give this help",
};

// The version line of the IPC library built beside the daemon.
const std::string kIpcVersionLine = [] {
  // The buffer is zero-filled and its size is passed along, so the text the call leaves in it ends
  // at a terminator inside the 64 bytes.
  char v[64] = {};
  sIpcLibVersion(v, sizeof v);
  return "IPC-lib version: " + std::string(v);
}();

// Only an exact, whole-line match counts: a line that merely contains the text does not.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One datagram to the loopback address; nothing here checks that it was sent or arrived, so
// callers rely on a predicate over the daemon's output.
void SendUdp(int port, const std::string& data) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // htons puts the port in network byte order; ports above 65535 would wrap in the cast.
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
}

}  // namespace

TEST(Run, WithoutArgumentsRunsTheDefaultConfiguration) {
  TDaemonProcess d({});
  ASSERT_TRUE(d.WaitForLine("======== start listeners + senders ========")) << d.Output();
  const auto lines = d.Lines();
  EXPECT_TRUE(HasLine(lines, std::string(63, '-')));
  // rfind with position 0 only tests whether the line starts with "version: ".
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("version: ", 0) == 0; }));
  EXPECT_TRUE(HasLine(lines, kIpcVersionLine));
  EXPECT_TRUE(HasLine(lines, "default configuration is used"));
  for (const char* u : kUsage) EXPECT_TRUE(HasLine(lines, u)) << u;
  EXPECT_TRUE(HasLine(lines, "RECEIVER_0 : "));
  EXPECT_TRUE(HasLine(lines, "UDP Server PORT: 12345 "));
  EXPECT_TRUE(HasLine(lines, "SENDER_0 : "));
  EXPECT_TRUE(HasLine(lines, "UDP Client DEST: 127.0.0.1:54321 "));

  // A queued line of 50 bytes is shown whole, one of 51 bytes as its first
  // 50 bytes and "..." (the traffic line's head is 29 bytes).
  const std::string fits(21, 'x'), cut(22, 'y');
  ASSERT_TRUE(tarvex::test::WaitUntilSent([&] { SendUdp(12345, fits); },
                                           [&] { return d.CountLines(" << inc_0 [21] : ") > 0; }));
  ASSERT_TRUE(tarvex::test::WaitUntilSent([&] { SendUdp(12345, cut); },
                                           [&] { return d.CountLines(" << inc_0 [22] : ") > 0; }));
  for (const auto& l : d.Lines()) {
    if (l.find(" << inc_0 [21] : ") != std::string::npos) {
      EXPECT_EQ(l.size(), 50u) << l;
    }
    if (l.find(" << inc_0 [22] : ") != std::string::npos) {
      // 29 head bytes plus 22 payload bytes make 51, one over the limit, so 50 bytes are kept and
      // "..." brings the line to 53.
      EXPECT_EQ(l.size(), 53u) << l;
      // Skipping the 29-byte head leaves the 21 payload bytes that fit within 50, followed by the
      // three dots.
      EXPECT_EQ(l.substr(29), std::string(21, 'y') + "...");
    }
  }
  // Neither the datagrams nor the shortened lines ended the process.
  EXPECT_TRUE(d.Running());
}

// Help is printed and the run ends wherever -h or --help stands, even where it takes the place of
// -f's file name.
TEST(Run, HelpWinsOverAConfigurationFile) {
  TTempDir dir;
  const std::string ini = dir.WriteFile("relay.ini", "[General]\nNoOfReceivers=1\n");
  const std::vector<std::string> commandLines[] = {{"-f", ini, "-h"}, {"--help", "-f", ini}, {"-f", "-h"}};
  for (const auto& args : commandLines) {
    TDaemonProcess d(args);
    // The process must end on its own within 10 s; help never reaches the endpoints.
    ASSERT_TRUE(d.WaitExit(10000)) << d.Output();
    const auto lines = d.Lines();
    for (const char* u : kUsage) EXPECT_TRUE(HasLine(lines, u)) << u;
    EXPECT_TRUE(HasLine(lines, kIpcVersionLine));
    EXPECT_EQ(d.CountLines("configuration found"), 0u) << d.Output();
    EXPECT_EQ(d.CountLines("default configuration"), 0u);
    EXPECT_EQ(d.CountLines("error"), 0u);
    EXPECT_EQ(d.CountLines("RECEIVER_"), 0u);
  }
}

// A copy of the binary alone in an empty directory has no IPC library beside it to ask for a
// version.
TEST(Run, WithoutTheIpcLibraryBesideItTheVersionIsNa) {
  TTempDir dir;
  const std::string lonely = dir.Path() + "/tarvex";
  std::filesystem::copy_file(tarvex::test::TarvexBinary(), lonely);
  TDaemonProcess d({"-h"}, "", lonely);
  ASSERT_TRUE(d.WaitExit(10000)) << d.Output();
  EXPECT_TRUE(HasLine(d.Lines(), "IPC-lib version: n/a")) << d.Output();
}

// A file that does not exist is reported with its path, the usage follows, and the process exits
// before describing any endpoint.
TEST(Run, MissingConfigurationFileEndsTheRun) {
  TTempDir dir;
  TDaemonProcess d({"-f", dir.Path() + "/nope.ini"});
  ASSERT_TRUE(d.WaitExit(10000)) << d.Output();
  const auto lines = d.Lines();
  EXPECT_TRUE(HasLine(lines, "error: configuration file not found: " + dir.Path() + "/nope.ini")) << d.Output();
  for (const char* u : kUsage) EXPECT_TRUE(HasLine(lines, u)) << u;
  EXPECT_EQ(d.CountLines("RECEIVER_"), 0u);
}

// Section names match regardless of case ("receiver_2"), and the file's endpoints, numbered from
// 1, are printed numbered from 0.
TEST(Run, ConfigurationFileDescribesEveryEndpoint) {
  TTempDir dir;
  const std::string ini = dir.WriteFile("relay.ini",
                                        "[General]\nNoOfReceivers=2\nNoOfSenders=1\n"
                                        "[Receiver_1]\nProtocol=1\nbIpServer=1\nIpPort=47611\n"
                                        "[receiver_2]\nbIpServer=0\nbMcast=1\nIpPort=47612\n"
                                        "[Sender_1]\nProtocol=1\nbIpServer=0\nIpPort=47613\n"
                                        "bBind=1\nBindIp=127.0.0.1\nBindPort=47614\n");
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine("======== start listeners + senders ========")) << d.Output();
  const auto lines = d.Lines();
  EXPECT_TRUE(HasLine(lines, "configuration found: " + ini));
  EXPECT_TRUE(HasLine(lines, "RECEIVER_0 : "));
  EXPECT_TRUE(HasLine(lines, "TCP Server: 127.0.0.1:47611 "));
  EXPECT_TRUE(HasLine(lines, "RECEIVER_1 : "));
  // Receiver_2 sets bMcast but no address, and is described with 224.0.0.1.
  EXPECT_TRUE(HasLine(lines, "UDP Client MCAST: 224.0.0.1:47612 "));
  EXPECT_TRUE(HasLine(lines, "SENDER_0 : "));
  EXPECT_TRUE(HasLine(lines, "TCP Client DEST: 127.0.0.1:47613 BIND: 127.0.0.1:47614"));
  // Once a file is read, the built-in setup is not announced.
  EXPECT_EQ(d.CountLines("default configuration is used"), 0u);
}
