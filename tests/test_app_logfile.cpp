// The running daemon with logging on writes its console lines, whole, into
// today's log file.
#include <gtest/gtest.h>

#include <cstdio>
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
