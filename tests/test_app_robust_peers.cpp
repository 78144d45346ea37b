// The real daemon under what hostile or broken peers do to it: running it
// out of descriptors, peers that stop reading, blocks too large for a
// datagram. The other peers and endpoints go on.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <stop_token>
#include <chrono>
#include <iostream>
#include <thread>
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

// How many of the daemon's descriptors are sockets.
size_t SocketCount(pid_t pid) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Bytes the daemon has queued, and not yet had acknowledged, on its TCP
// connection from serverPort to the client's port clientPort.
size_t UnsentBytes(int serverPort, int clientPort) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X 0100007F:%04X", serverPort, clientPort);
  while (std::getline(f, line)) {
    const size_t at = line.find(want);
    if (at == std::string::npos) continue;
    // "local rem st tx_queue:rx_queue ..."
    std::istringstream rest(line.substr(at + std::strlen(want)));
    std::string state, queues;
    rest >> state >> queues;
    return std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return 0;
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
  ASSERT_TRUE(d.WaitForLine("RECEIVER_0: Client joined")) << d.Output();
  SendAll(first.Get(), "one");
  ASSERT_EQ(Receive(peer.Get()), "one") << d.Output();

  // The limit now sits just above the highest descriptor: new connections
  // take the free numbers below it, then there is none left.
  const std::vector<int> fds = OpenFds(d.Pid());
  const auto highest = static_cast<rlim_t>(*std::max_element(fds.begin(), fds.end()));
  rlimit before{};
  ASSERT_EQ(prlimit(d.Pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const rlimit tight{highest + 1, before.rlim_max};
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
  EXPECT_EQ(refused, 3u) << d.Output();
  EXPECT_TRUE(d.WaitForCount("RECEIVER_0: Error", 3)) << d.Output();

  // The first client is still served, and so are new ones once there is room.
  SendAll(first.Get(), "two");
  EXPECT_EQ(Receive(peer.Get()), "two") << d.Output();
  // Room is made before the extra clients leave: a sanitizer's own checks
  // in the daemon need a descriptor (a pipe) and fail while there is none.
  ASSERT_EQ(prlimit(d.Pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  extra.clear();
  const size_t joined = d.CountLines("RECEIVER_0: Client joined");
  TFd later;
  EXPECT_TRUE(WaitUntil([&] {
    later = TcpConnect(in);
    return d.WaitForCount("RECEIVER_0: Client joined", joined + 1, 1500);
  }, 20000)) << d.Output();
  SendAll(later.Get(), "three");
  EXPECT_EQ(Receive(peer.Get()), "three") << d.Output();
  EXPECT_TRUE(d.Running());
}

// A TCP client of a TCP server sender that never reads loses its connection
// within the send bound; the other client, another sender's peer and the
// control server go on meanwhile.
TEST(RobustPeers, APeerThatStopsReadingLosesOnlyItsConnection) {
  TTempDir dir;
  const int in = FreePort(), out = FreePort(SOCK_STREAM), ctrl = FreePort();
  TFd peer = UdpSocket();
  const int big = 4 << 20;
  setsockopt(peer.Get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  const std::string ini = dir.WriteFile(
      "relay.ini", "[General]\nNoOfReceivers=1\nNoOfSenders=2\nCtrlAct=1\nCtrlIp=2130706433\nCtrlPort=" +
                       std::to_string(ctrl) + "\n[Receiver_1]\nbIpServer=1\nIpPort=" + std::to_string(in) +
                       "\nProcFn=" + std::string(TARVEX_BIN_DIR) + "/libdp_command.so\n[Sender_1]\nProtocol=1\n" +
                       "bIpServer=1\nIpPort=" + std::to_string(out) + "\n[Sender_2]\nbIpServer=0\nIpPort=" +
                       std::to_string(LocalPort(peer.Get())) + "\n");
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  TFd stuck(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  setsockopt(stuck.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const sockaddr_in a = Loopback(out);
  ASSERT_EQ(connect(stuck.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  TFd reader = TcpConnect(out);
  ASSERT_TRUE(d.WaitForCount("SENDER_0: Client joined", 2));
  std::atomic<size_t> readBytes{0};
  const std::jthread drain([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) readBytes += Receive(reader.Get(), 100).size();
  });

  // Blocks of 30,000 bytes until the stuck client's buffers are full and
  // well past the bound; the UDP peer must keep receiving all the while.
  // Once the daemon's buffer for the stuck client stops growing, blocks
  // come slowly: what piles up while a send waits out its bound then stays
  // well within the line queue's bound, so no status line is lost. The drop
  // itself is seen by the daemon's socket to the stuck client going away.
  const size_t socketsBefore = SocketCount(d.Pid());
  const int stuckPort = LocalPort(stuck.Get());
  size_t lastUnsent = 0;
  TFd src = UdpSocket();
  auto last = std::chrono::steady_clock::now();
  long longestGapMs = 0;
  size_t peerBlocks = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::chrono::steady_clock::time_point droppedAt{};
  while (std::chrono::steady_clock::now() < until) {
    SendTo(src.Get(), in, "big:30000");
    const size_t unsent = UnsentBytes(out, stuckPort);
    const bool full = unsent > 0 && unsent == lastUnsent;
    lastUnsent = unsent;
    std::this_thread::sleep_for(std::chrono::milliseconds(full ? 250 : 20));
    while (WaitReadable(peer.Get(), 0) && Receive(peer.Get(), 0).size() == 30000) {
      const auto now = std::chrono::steady_clock::now();
      longestGapMs = std::max<long>(longestGapMs,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
      last = now;
      ++peerBlocks;
    }
    if (droppedAt == std::chrono::steady_clock::time_point{} && SocketCount(d.Pid()) < socketsBefore)
      droppedAt = std::chrono::steady_clock::now();
    if (droppedAt != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() - droppedAt > std::chrono::seconds(2))
      break;
  }
  ASSERT_NE(droppedAt, std::chrono::steady_clock::time_point{}) << "the stuck client was never dropped";
  EXPECT_TRUE(d.WaitForLine("SENDER_0: Error"));
  EXPECT_TRUE(d.WaitForLine("SENDER_0: Socket closed"));
  const size_t readAtDrop = readBytes;
  TFd monitor = UdpSocket();
  EXPECT_TRUE(WaitUntilSent([&] { SendTo(monitor.Get(), ctrl, "STATUS"); },
                            [&] { return Receive(monitor.Get(), 100).size() == 1; }, 5000));
  for (int i = 0; i < 20; ++i) SendTo(src.Get(), in, "big:30000");
  EXPECT_TRUE(WaitUntil([&] { return readBytes > readAtDrop; }));
  EXPECT_GT(peerBlocks, 50u);
  // The send bound is 1 s; the rest is the slack of a loaded machine.
  EXPECT_LT(longestGapMs, 5000) << "longest pause of the other sender: " << longestGapMs << " ms";
  RecordProperty("longest_pause_of_other_sender_ms", static_cast<int>(longestGapMs));
  std::cout << "longest pause of the other sender while a peer stopped reading: " << longestGapMs << " ms\n";
  EXPECT_TRUE(d.Running());
}

// A block too large for any datagram is not sent by a UDP sender, which
// says so with its size and stays connected; a block of 65,000 bytes (which
// fits) and small ones go out.
TEST(RobustPeers, ABlockTooLargeForADatagramLeavesTheUdpSenderUp) {
  TTempDir dir;
  const int in = FreePort();
  TFd peer = UdpSocket();
  const int big = 1 << 20;
  setsockopt(peer.Get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  const std::string ini = dir.WriteFile(
      "relay.ini", "[Receiver_1]\nbIpServer=1\nbLogHex=0\nIpPort=" + std::to_string(in) + "\nProcFn=" +
                       std::string(TARVEX_BIN_DIR) + "/libdp_command.so\n[Sender_1]\nbIpServer=0\nbLogHex=0\nIpPort=" +
                       std::to_string(LocalPort(peer.Get())) + "\n");
  TDaemonProcess d({"-f", ini});
  ASSERT_TRUE(d.WaitForLine(kStarted)) << d.Output();
  TFd src = UdpSocket();
  ASSERT_TRUE(WaitUntilSent([&] { SendTo(src.Get(), in, "small1"); },
                            [&] { return Receive(peer.Get(), 100) == "small1"; }));
  SendTo(src.Get(), in, "big:65536");
  ASSERT_TRUE(d.WaitForLine("SENDER_0: datagram too large [65536] not sent")) << d.Output();
  SendTo(src.Get(), in, "big:65000");
  EXPECT_EQ(Receive(peer.Get()), std::string(65000, 'x'));
  SendTo(src.Get(), in, "small2");
  EXPECT_EQ(Receive(peer.Get()), "small2");
  EXPECT_EQ(d.CountLines("too large"), 1u);
  EXPECT_EQ(d.CountLines("SENDER_0: Error"), 0u) << d.Output();
  EXPECT_EQ(d.CountLines("SENDER_0: Disconnected"), 0u);
}
