// Two real daemons relaying through the IPC library: one takes UDP and
// sends by IPC, the other receives by IPC and sends UDP. Also a sender that
// starts before its server or loses it, and a daemon without the library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "test_app_relay_config.h"

using namespace tarvex::test;

namespace {

constexpr int kIpc = 3;

std::string UniqueId() {
  static int n = 0;
  return "app-test-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// UDP in on port `in`, IPC out under id.
std::string UdpToIpc(const TTempDir& dir, int in, const std::string& id) {
  return WriteRelayIni(dir, {{0, true, in, {}}}, {{kIpc, false, 0, {{"IpcId", id}, {"iIpcTime", "1"}}}});
}

// IPC in under id, UDP out to port `out`.
std::string IpcToUdp(const TTempDir& dir, const std::string& id, int out) {
  return WriteRelayIni(dir, {{kIpc, true, 0, {{"IpcId", id}}}}, {{0, false, out, {}}});
}

// Every byte value but zero, which the IPC interface cannot carry.
std::string AllNonZeroBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + i % 255);
  return s;
}

// Sends block into port until it comes out of peer (a datagram sent before
// the whole road is up is lost on the way); true once it came out whole.
bool Relayed(int port, int peer, const std::string& block) {
  TFd client = UdpSocket();
  bool arrived = false;
  WaitUntilSent([&] { SendTo(client.Get(), port, block); },
                [&] {
                  while (WaitReadable(peer, 0)) arrived = Receive(peer, 1000) == block || arrived;
                  return arrived;
                });
  return arrived;
}

TEST(IpcRelay, ABlockCrossesTwoDaemonsWhole) {
  TTempDir dirIn, dirOut;
  TFd peer = UdpSocket();
  const int in = FreePort();
  const std::string id = UniqueId();
  TDaemonProcess out({"-f", IpcToUdp(dirOut, id, LocalPort(peer.Get()))});
  ASSERT_TRUE(out.WaitForLine("IPC-Receiver_0: connected")) << out.Output();
  TDaemonProcess feed({"-f", UdpToIpc(dirIn, in, id)});
  ASSERT_TRUE(feed.WaitForLine("IPC-Sender_0: connected")) << feed.Output();
  ASSERT_TRUE(feed.WaitForLine("RECEIVER_0: Listening")) << feed.Output();

  const std::string block = AllNonZeroBytes(1400);
  EXPECT_TRUE(Relayed(in, peer.Get(), block));
  EXPECT_TRUE(feed.WaitForLine(" >> out_0 [1400] : ")) << feed.Output();
  EXPECT_TRUE(out.WaitForLine(" << inc_0 [1400] : ")) << out.Output();
  EXPECT_TRUE(NoSanitizerReport(feed)) << feed.Output();
  EXPECT_TRUE(NoSanitizerReport(out)) << out.Output();
}

// The sender starts before its server, connects once the server is up,
// notices when the server goes away and connects to the next one.
TEST(IpcRelay, ASenderFollowsItsServerComingAndGoing) {
  TTempDir dirIn, dirOut;
  TFd peer = UdpSocket();
  const int in = FreePort();
  const std::string id = UniqueId();
  TDaemonProcess feed({"-f", UdpToIpc(dirIn, in, id)});
  ASSERT_TRUE(feed.WaitForLine("IPC-Sender_0: start failed : 6")) << feed.Output();
  ASSERT_TRUE(feed.WaitForLine("IPC-Sender: disconnected")) << feed.Output();

  const std::string ini = IpcToUdp(dirOut, id, LocalPort(peer.Get()));
  {
    TDaemonProcess out({"-f", ini});
    ASSERT_TRUE(out.WaitForLine("IPC-Receiver_0: connected")) << out.Output();
    // iIpcTime is 1 s: the reconnect timer, not the 5 s check, connects it
    // (with room for a loaded machine).
    EXPECT_TRUE(feed.WaitForLine("IPC-Sender_0: connected", 3500)) << feed.Output();
    ASSERT_TRUE(feed.WaitForLine("IPC-Sender_0: connected")) << feed.Output();
    EXPECT_TRUE(Relayed(in, peer.Get(), "first"));
    out.Kill();
  }
  const size_t failedBefore = feed.CountLines("IPC-Sender_0: start failed : 6");
  EXPECT_TRUE(feed.WaitForCount("IPC-Sender_0: start failed : 6", failedBefore + 1)) << feed.Output();

  TDaemonProcess again({"-f", ini});
  ASSERT_TRUE(again.WaitForLine("IPC-Receiver_0: connected")) << again.Output();
  ASSERT_TRUE(feed.WaitForCount("IPC-Sender_0: connected", 2)) << feed.Output();
  EXPECT_TRUE(Relayed(in, peer.Get(), "second"));
  EXPECT_TRUE(NoSanitizerReport(feed)) << feed.Output();
}

TEST(IpcRelay, WithoutTheLibraryTheEndpointsSaySo) {
  TTempDir dir;
  const std::string lonely = dir.Path() + "/tarvex";
  std::filesystem::copy_file(TarvexBinary(), lonely);
  const std::string ini =
      WriteRelayIni(dir, {{kIpc, true, 0, {{"IpcId", "a"}}}}, {{kIpc, false, 0, {{"IpcId", "b"}}}});
  TDaemonProcess d({"-f", ini}, "", lonely);
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  for (const char* line : {"IPC-lib version: n/a", "IPC-Receiver_0: IpcCreateServer not found",
                           "IPC-Sender_0: IpcCreateClient not found", "IPC-Sender_0: not created"})
    EXPECT_TRUE(d.WaitForLine(line)) << line << "\n" << d.Output();
  EXPECT_TRUE(d.Running());
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

}  // namespace
