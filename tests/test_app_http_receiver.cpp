// The real daemon with an HTTP server receiver: its description line, and a
// POST body that arrives at a UDP sender's peer.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "test_app_relay_config.h"

using namespace tarvex::test;

namespace {

TEST(HttpReceiver, PostBodyReachesTheUdpSendersPeer) {
  TTempDir dir;
  TFd peer = UdpSocket();
  const int port = FreePort(SOCK_STREAM);
  const std::string ini = dir.WriteFile(
      "relay.ini", "[General]\nNoOfReceivers=1\nNoOfSenders=1\n"
                   "[Receiver_1]\nProtocol=4\nbIpServer=1\nIpAddr=127.0.0.1\nIpPort=" + std::to_string(port) +
                   "\nbLogHex=0\n[Receiver_Http_1]\nHttpUploadAct=1\n"
                   "[Sender_1]\nProtocol=0\nbIpServer=0\nIpAddr=127.0.0.1\nIpPort=" +
                   std::to_string(LocalPort(peer.Get())) + "\n");
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  EXPECT_TRUE(d.WaitForLine("HTTP-Server: 127.0.0.1:" + std::to_string(port))) << d.Output();

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/in";
  // The daemon's accept thread may still be starting: try until it answers.
  EXPECT_TRUE(WaitUntil(
      [&] { return RunTool("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                                             "hello over http", url}).Output == "200"; },
      20000));
  EXPECT_EQ(Receive(peer.Get()), "hello over http");
  EXPECT_TRUE(d.WaitForLine(" << inc_0 [15] : hello over http")) << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

}  // namespace
