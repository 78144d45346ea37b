// The running daemon with logging on writes its console lines, whole, into
// today's log file, and keeps its log files private.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/datetime.h"
#include "support/daemon_process.h"
#include "support/http_test_server.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "test_app_relay_config.h"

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

// The sum of the lengths the lines of text holding marker give ("[n] : ").
size_t LengthsOfLines(const std::string& text, const std::string& marker) {
  size_t sum = 0;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
    sum += std::strtoul(text.c_str() + at + marker.size(), nullptr, 10);
  return sum;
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

// With a log file, the line of a 15 MiB answer is cut to a part of the
// queue's room and tells what it left out, so that it pushes no line out:
// every line of a stream that flows all the while reaches the file.
TEST(LogFile, TheLineOfA15MiBAnswerIsCutAndPushesNoOtherLineOut) {
  const std::string answer(15u << 20, 'g');
  THttpTestServer server([&](const THttpRequest&, size_t) { return THttpAnswer{200, answer}; });
  TTempDir dir;
  const std::string logDir = dir.Path() + "/logs";
  const int in = FreePort(SOCK_STREAM);
  TFd peer = UdpSocket();
  const std::vector<TRelayEndpoint> receivers{
      {1, true, in, {{"bLogHex", "0"}}},
      // Its answer in hex is 30 MiB; every 3 s, so that one arrives within
      // its period even under the sanitizers.
      {4, false, 0, {{"HttpClientUrl", server.Url()}, {"HttpClientGetFreq", "3"}}}};
  const std::vector<TRelayEndpoint> senders{{0, false, LocalPort(peer.Get()), {}}};
  TDaemonProcess d({"-f", WriteRelayIni(dir, receivers, senders, "[Log]\nLogAct=1\nLogPath=" + logDir + "\n")});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  ASSERT_TRUE(d.WaitForLine("RECEIVER_0: Listening")) << d.Output();

  // Small writes every 2 ms while two answers are relayed.
  TFd out = TcpConnect(in);
  ASSERT_TRUE(out.Valid());
  const std::string piece = "0123456789abcdefghij";
  const std::string answerLine = " << inc_1 [15728640] : ";
  size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (d.CountLines(answerLine) < 2 && std::chrono::steady_clock::now() < until) {
    SendAll(out.Get(), piece);
    sent += piece.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(d.CountLines(answerLine), 2u) << d.Output();

  const std::string file = TodaysLogFile(logDir);
  EXPECT_TRUE(WaitUntil([&] { return LengthsOfLines(ReadFile(file), " << inc_0 [") == sent; }, 20000))
      << LengthsOfLines(ReadFile(file), " << inc_0 [") << " of " << sent << " bytes";
  const std::string content = ReadFile(file);
  const std::string& head = answerLine;
  const size_t big = content.find(head + "676767");
  ASSERT_NE(big, std::string::npos);
  const std::string line = content.substr(big, content.find("\r\n", big) - big);
  EXPECT_LE(line.size(), 8u << 20);
  const size_t note = line.find("... (");
  ASSERT_NE(note, std::string::npos);
  const size_t shown = (note - head.size()) / 2;
  EXPECT_GT(shown, 3u << 20);
  EXPECT_EQ(line.substr(note), "... (" + std::to_string(answer.size() - shown) + " bytes not shown)");
  EXPECT_EQ(d.CountLines("Log : "), 0u) << d.Output();
  ExpectCleanStop(d);
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}
