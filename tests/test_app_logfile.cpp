// The running daemon with logging on writes its console lines, whole, into
// today's log file, and keeps its log files private.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/datetime.h"
#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace tarvex::test;

namespace {

std::string TodaysLogFile(const std::string& dir) {
  const tarvex::TDateParts p = tarvex::DecodeDateTime(tarvex::Now());
  char name[64];
  std::snprintf(name, sizeof name, "/0_%04d_%02d_%02d.log", p.Year, p.Month, p.Day);
  return dir + name;
}

// The permission bits of path; -1 when it cannot be read.
int ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

TEST(LogFile, ConsoleLinesReachTodaysFileWhole) {
  TTempDir dir;
  const std::string logDir = dir.Path() + "/logs/deeper";
  const int port = FreePort();
  TFd peer = UdpSocket();
  const std::string ini = dir.WriteFile(
      "relay.ini", "[Log]\nLogAct=1\nLogPath=" + logDir + "\n[Receiver_1]\nbIpServer=1\nbLogHex=0\nIpPort=" +
                       std::to_string(port) + "\n[Sender_1]\nbIpServer=0\nIpPort=" +
                       std::to_string(LocalPort(peer.Get())) + "\n");
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine("======== start listeners + senders ========")) << d.Output();
  EXPECT_TRUE(d.WaitForLine("logger path: " + logDir + "/"));

  const std::string block(60, 'q');  // its traffic line is cut on the console only
  TFd src = UdpSocket();
  SendTo(src.Get(), port, block);
  ASSERT_EQ(Receive(peer.Get()), block);

  const std::string file = TodaysLogFile(logDir);
  const std::string wholeLine = " << inc_0 [60] : " + block + "\r\n";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(file).find(wholeLine) != std::string::npos; })) << ReadFile(file);
  const std::string content = ReadFile(file);
  EXPECT_NE(content.find("======== start listeners + senders ========\r\n"), std::string::npos);
  EXPECT_NE(content.find("RECEIVER_0 : \r\n"), std::string::npos);
  // Lines printed before the logger started reach the console only.
  EXPECT_EQ(content.find("version: "), std::string::npos);
  EXPECT_EQ(d.CountLines(wholeLine.substr(0, wholeLine.size() - 2)), 0u);
}

// With the usual umask 022 a file would be readable by every user: the day
// file the daemon creates, the archive of an earlier day's file it packs,
// and a day file an earlier run left readable are all 0640.
TEST(LogFile, DayFilesAndArchivesArePrivateWhateverTheUmask) {
  const mode_t oldMask = ::umask(022);  // the daemon inherits it
  TTempDir dir;
  const std::string logDir = dir.Path() + "/logs";
  const std::string earlier = dir.WriteFile("logs/0_2020_01_01.log", "an earlier day\r\n");
  ASSERT_EQ(::chmod(earlier.c_str(), 0644), 0);
  TFd peer = UdpSocket();
  const std::string ini = dir.WriteFile(
      "relay.ini", "[Log]\nLogAct=1\nZipArchive=1\nNoOfFiles=0\nOldestFile=0\nLogPath=" + logDir +
                       "\n[Receiver_1]\nbIpServer=1\nIpPort=" + std::to_string(FreePort()) +
                       "\n[Sender_1]\nbIpServer=0\nIpPort=" + std::to_string(LocalPort(peer.Get())) + "\n");
  const std::string today = TodaysLogFile(logDir);
  const std::string archive = logDir + "/log_0_2020_01_01.zip";
  {
    TDaemonProcess d({"-f", ini});
    ASSERT_TRUE(d.WaitForLine("======== start listeners + senders ========")) << d.Output();
    ASSERT_TRUE(WaitUntil([&] { return !std::filesystem::exists(earlier) && ModeOf(archive) >= 0; }))
        << d.Output();
    EXPECT_EQ(ModeOf(today), 0640);
    EXPECT_EQ(ModeOf(archive), 0640);
    d.Signal(SIGTERM);
    EXPECT_TRUE(d.WaitExit(10000));
  }

  ASSERT_EQ(::chmod(today.c_str(), 0644), 0);
  TDaemonProcess again({"-f", ini});
  ASSERT_TRUE(again.WaitForLine("======== start listeners + senders ========")) << again.Output();
  EXPECT_TRUE(WaitUntil([&] { return ModeOf(today) == 0640; })) << std::oct << ModeOf(today);
  // The same file, appended to: both runs' lines are in it.
  const std::string content = ReadFile(today);
  const size_t first = content.find("configuration found: ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(content.find("configuration found: ", first + 1), std::string::npos);
  ::umask(oldMask);
}
