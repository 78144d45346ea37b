// TBlockSocket on 127.0.0.1: the error codes the connection layer relies on,
// the UDP remote address, and Abort() releasing a waiting thread.
#include <gtest/gtest.h>

#include "common/ip_text.h"

#include <atomic>
#include <future>
#include <thread>

#include "support/thread_state.h"

#include "test_net_peers.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

using Kind = TBlockSocket::TKind;

// A receive with nothing queued returns the time-out code after its 20 ms, stores 110 with its
// text as the last error and resets len to 0 although it held 99. The datagram that follows sets
// Remote() to its sender, so SendBuffer, given no address, answers that sender.
TEST(BlockSocket, UdpTimeOutThenDatagramAndTheSenderBecomesRemote) {
  TBlockSocket s(Kind::Udp);
  // Port "0" lets the system choose; Local() then reports the port actually given, which is where
  // the peer sends.
  ASSERT_EQ(s.Bind("127.0.0.1", "0"), 0);
  EXPECT_EQ(s.Local().IpText(), "127.0.0.1");
  TRecvBuffer buf;
  size_t len = 99;
  EXPECT_EQ(s.RecvPacket(20, buf, len), kSockErrTimedOut);
  EXPECT_EQ(s.LastError(), 110);
  EXPECT_EQ(s.LastErrorText(), "Connection timed out");
  EXPECT_EQ(len, 0u);

  TPeer peer = TPeer::Udp();
  ASSERT_TRUE(peer.SendTo(s.Local().Port, "abc"));
  TSockAddr from;
  // The 10 s only bounds the wait; the receive also fills from with the sender's address.
  ASSERT_EQ(s.RecvPacket(10000, buf, len, &from), 0);
  EXPECT_EQ(s.LastError(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.Data()), len), "abc");
  EXPECT_EQ(from.Ip, kLoopback);
  EXPECT_EQ(from.Port, peer.Port());
  // Remote() now holds the sender's port, which is why the following SendBuffer reaches peer.
  EXPECT_EQ(s.Remote().Port, peer.Port());
  EXPECT_EQ(s.SendBuffer("back", 4), 0);
  EXPECT_EQ(peer.Recv(), "back");
}

// The loop runs twice on one object: the second Bind follows Close, so the time-out is checked on
// a freshly created handle as well.
TEST(BlockSocket, EachReceiveWaitsItsOwnTimeOutAlsoOnANewHandle) {
  TBlockSocket s(Kind::Udp);
  for (int handle = 0; handle < 2; ++handle) {
    ASSERT_EQ(s.Bind("127.0.0.1", "0"), 0);
    // Bounded from outside: a receive that lost its time-out never returns.
    auto timed = std::async(std::launch::async, [&] {
      TRecvBuffer buf;
      size_t len = 0;
      const auto t0 = std::chrono::steady_clock::now();
      const int32_t code = s.RecvPacket(300, buf, len);
      return std::make_pair(code, std::chrono::steady_clock::now() - t0);
    });
    // 30 s is far above the 300 ms asked for; if the call never returned, Abort frees the thread
    // so that the future's destructor, which waits for an async task, does not hang the test.
    const bool returned = timed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!returned) s.Abort();
    ASSERT_TRUE(returned) << "handle " << handle;
    const auto [code, waited] = timed.get();
    EXPECT_EQ(code, kSockErrTimedOut);
    // The lower bound of 250 ms accepts a wait slightly shorter than the 300 ms asked.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    TRecvBuffer buf;
    size_t len = 0;
    EXPECT_EQ(s.RecvPacket(0, buf, len), kSockErrTimedOut);  // 0: does not wait
    s.Close();
  }
}

// Accept hands the new connection out as a TFd and sets the listener's Remote() to the client;
// Attach gives it to a second TBlockSocket, which reports the same Remote. Once the client closes,
// a receive returns kSockErrPeerClosed instead of data.
TEST(BlockSocket, TcpPeerThatClosesGives104) {
  TBlockSocket listener(Kind::Tcp);
  ASSERT_EQ(listener.Bind("127.0.0.1", "0"), 0);
  ASSERT_EQ(listener.Listen(), 0);
  TBlockSocket client(Kind::Tcp);
  client.SetTimeout(5000);
  ASSERT_EQ(client.Connect("127.0.0.1", std::to_string(listener.Local().Port)), 0);
  // Waiting for readability first means Accept finds the connection already queued.
  ASSERT_TRUE(listener.WaitReadable(10000));
  TFd fd = listener.Accept();
  ASSERT_TRUE(fd.Valid());
  EXPECT_EQ(listener.Remote().Port, client.Local().Port);
  TBlockSocket accepted(Kind::Tcp);
  // The TFd is moved: accepted owns the handle from here and fd is not used again.
  ASSERT_EQ(accepted.Attach(std::move(fd)), 0);
  EXPECT_EQ(accepted.Remote().Port, client.Local().Port);

  ASSERT_EQ(client.SendBuffer("hello", 5), 0);
  TRecvBuffer buf;
  size_t len = 0;
  ASSERT_EQ(accepted.RecvPacket(10000, buf, len), 0);
  EXPECT_EQ(len, 5u);
  client.Close();
  EXPECT_EQ(accepted.RecvPacket(10000, buf, len), kSockErrPeerClosed);
  EXPECT_EQ(accepted.LastError(), 104);
}

// Run for both kinds; tid is published by the waiting thread so the test thread can inspect where
// that thread is blocked.
TEST(BlockSocket, AbortReleasesAWaitingReceiveAndAcceptAtOnce) {
  for (Kind kind : {Kind::Udp, Kind::Tcp}) {
    TBlockSocket s(kind);
    ASSERT_EQ(s.Bind("127.0.0.1", "0"), 0);
    if (kind == Kind::Tcp) {
      ASSERT_EQ(s.Listen(), 0);
    }
    std::atomic<pid_t> tid{0};
    auto waiter = std::async(std::launch::async, [&] {
      tid = ThisThreadId();
      // 1 only when a connection is accepted; after Abort, WaitReadable or Accept fails and gives
      // -1. The value is never compared, get() only collects it.
      if (kind == Kind::Tcp) return s.WaitReadable(10000) && s.Accept().Valid() ? 1 : -1;
      TRecvBuffer buf;
      size_t len = 0;
      s.RecvPacket(10000, buf, len);
      return 0;
    });
    // Aborted only once it waits inside the kernel, where only the abort
    // can release it early.
    ASSERT_TRUE(WaitUntil([&] {
      // tid is 0 until the thread has started, so the state check runs only for a known thread.
      return tid.load() != 0 && BlockedIn(tid.load(), {SYS_poll, SYS_ppoll, SYS_recvfrom});
    }));
    s.Abort();
    // Far below the 10 s the call would wait.
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_FALSE(s.HasHandle());
    // get() rethrows any exception the waiting thread ended with.
    waiter.get();
    // The object stays usable: a new bind creates a new handle.
    EXPECT_EQ(s.Bind("127.0.0.1", "0"), 0);
  }
}

TEST(BlockSocket, AddressErrors) {
  TBlockSocket s(Kind::Udp);
  // 70000 is above 65535; the loop adds texts that fail on form, and "65536", which has five
  // digits but is out of range.
  EXPECT_EQ(s.Bind("127.0.0.1", "70000"), kSockErrBadPort);
  // A port text is at most five digits, without sign or blanks.
  for (const char* port : {"+80", "-0", "000080", " 80", "80 ", "0x50", "65536"})
    EXPECT_EQ(s.Bind("127.0.0.1", port), kSockErrBadPort) << port;
  // Five digits with leading zeros are accepted: "00000" means port 0.
  EXPECT_EQ(s.Bind("127.0.0.1", "00000"), 0);
  // The .invalid domain is reserved and never resolves, so Connect reports host not found.
  EXPECT_EQ(s.Connect("no-such-host.invalid", "1"), kSockErrHostNotFound);
  EXPECT_EQ(s.LastErrorText(), "Host not found");
  TBlockSocket t(Kind::Tcp);
  // A TCP object that was never bound or connected has no handle, so sending reports not open.
  EXPECT_EQ(t.SendBuffer("x", 1), kSockErrNotOpen);
  uint32_t ip = 0;
  ASSERT_TRUE(TextToIp("1.2.3.4", ip));
  EXPECT_EQ(ip, 0x01020304u);
  EXPECT_EQ(IpToText(ip), "1.2.3.4");
}

}  // namespace
