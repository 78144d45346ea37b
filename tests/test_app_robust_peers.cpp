// The real daemon under what hostile or broken peers do to it: running it
// out of descriptors, peers that stop reading, blocks too large for a
// datagram. The other peers and endpoints go on.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace tarvex::test;

namespace {

constexpr const char* kStarted = "======== start listeners + senders ========";

// The daemon's open descriptors.
std::vector<int> OpenFds(pid_t pid) {
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(std::stoi(e.path().filename().string()));
  return fds;
}

// "soft hard" of the daemon's descriptor limit, as /proc shows it.
std::string FdLimits(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Max open files", 0) == 0) return line;
  return "";
}

// Whether the peer of a connected stream has closed it (waiting timeoutMs).
bool ClosedByPeer(int fd, int timeoutMs) {
  if (!WaitReadable(fd, timeoutMs)) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

}  // namespace

// A TCP server receiver out of descriptors refuses the connections it has
// no room for, one by one, and keeps its server and its first client.
TEST(RobustPeers, RunningOutOfDescriptorsRefusesOnlyTheNewConnections) {
  TTempDir dir;
  const int in = FreePort(SOCK_STREAM);
  TFd peer = UdpSocket();
  const std::string ini = dir.WriteFile(
      "relay.ini", "[Receiver_1]\nProtocol=1\nbIpServer=1\nbLogHex=0\nIpPort=" + std::to_string(in) +
                       "\n[Sender_1]\nbIpServer=0\nIpPort=" + std::to_string(LocalPort(peer.Get())) + "\n");
  // Started with a low soft limit, which the daemon raises to the hard one.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  TDaemonProcess d({"-f", ini});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  {
    std::istringstream limits(FdLimits(d.Pid()).substr(strlen("Max open files")));
    std::string soft, hard;
    limits >> soft >> hard;
    EXPECT_EQ(soft, hard) << FdLimits(d.Pid());
  }

  TFd first = TcpConnect(in);
  ASSERT_TRUE(d.WaitForLine("RECEIVER_0: Client joined"));
  SendAll(first.Get(), "one");
  ASSERT_EQ(Receive(peer.Get()), "one");

  // The limit now sits just above the highest descriptor: new connections
  // take the free numbers below it, then there is none left.
  const std::vector<int> fds = OpenFds(d.Pid());
  const auto highest = static_cast<rlim_t>(*std::max_element(fds.begin(), fds.end()));
  const rlimit tight{highest + 1, highest + 1};
  ASSERT_EQ(prlimit(d.Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  std::vector<TFd> extra;
  size_t refused = 0;
  while (refused < 3 && extra.size() <= highest) {
    const size_t joined = d.CountLines("RECEIVER_0: Client joined");
    extra.push_back(TcpConnect(in));
    const int fd = extra.back().Get();
    ASSERT_GE(fd, 0);
    bool closed = false;
    ASSERT_TRUE(WaitUntil([&] {
      closed = ClosedByPeer(fd, 0);
      return closed || d.CountLines("RECEIVER_0: Client joined") > joined;
    })) << d.Output();
    if (closed) ++refused;
  }
  EXPECT_EQ(refused, 3u);
  EXPECT_TRUE(d.WaitForCount("RECEIVER_0: Error", 3));

  // The first client is still served, and so are new ones once there is room.
  SendAll(first.Get(), "two");
  EXPECT_EQ(Receive(peer.Get()), "two");
  extra.clear();
  const size_t joined = d.CountLines("RECEIVER_0: Client joined");
  TFd later;
  EXPECT_TRUE(WaitUntil([&] {
    later = TcpConnect(in);
    return d.WaitForCount("RECEIVER_0: Client joined", joined + 1, 1500);
  }, 20000)) << d.Output();
  SendAll(later.Get(), "three");
  EXPECT_EQ(Receive(peer.Get()), "three");
  EXPECT_TRUE(d.Running());
}
