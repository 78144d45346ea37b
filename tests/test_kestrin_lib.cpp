// The IPC library itself, linked directly: servers and clients in one
// process and across processes, its results, its bounds and who may talk.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "kestrin.h"
#include "support/ipc_raw.h"
#include "support/wait.h"

using tarvex::test::IpcAddress;
using tarvex::test::IpcName;
using tarvex::test::TFullBacklog;
using tarvex::test::TIpcAddress;
using tarvex::test::WaitUntil;

namespace {

// What the callbacks were handed; the callbacks are plain C functions.
std::vector<std::string> gGot;
// The codes start at -1, so any other value shows MeddleExt ran; gServerSeen stays null until
// CollectExt runs.
void* gServerSeen = nullptr;
int32_t gFreeInCallback = -1;
int32_t gPollInCallback = -1;

// Copies the text into gGot, which the fixture clears before each test, so counts seen by
// PollUntil are totals since SetUp.
void Collect(const char* s) { gGot.emplace_back(s); }
void CollectExt(void* server, const char* s) {
  gServerSeen = server;
  gGot.emplace_back(s);
}
void MeddleExt(void* server, const char* s) {
  // Both calls come from inside the server's own callback; the test expects each to be refused
  // with KESTRIN_E_BUSY.
  gFreeInCallback = sIpcFreeServer(server);
  gPollInCallback = sIpcExecOnMsgExt(server, 10, 10, MeddleExt, nullptr, nullptr, nullptr, nullptr);
  gGot.emplace_back(s);
}

std::string UniqueId(const std::string& what) {
  static int n = 0;
  // The process ID plus a counter that rises on each call keep IDs apart between tests and between
  // test programs run at the same time.
  return "test-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(++n);
}

int32_t Poll(void* server) {
  // Only the string callback is given; the other four are null.
  return sIpcExecOnMsg(server, 10, 10, Collect, nullptr, nullptr, nullptr, nullptr);
}

// Polls until n messages were collected in all.
bool PollUntil(void* server, size_t n, int timeoutMs = 10000) {
  // Checks everything in gGot, not just what this call collected, so n is a running total.
  return WaitUntil(
      [&] {
        Poll(server);
        return gGot.size() >= n;
      },
      timeoutMs);
}

class Kestrin : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the test before its body runs.
  void SetUp() override {
    gGot.clear();
    id_ = UniqueId("srv");
    ASSERT_EQ(sIpcCreateServer(&server_), KESTRIN_OK);
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(sIpcStartServer(server_, id_.c_str()), KESTRIN_OK);
    ASSERT_EQ(sIpcCreateClient(&client_), KESTRIN_OK);
    ASSERT_EQ(sIpcStartClient(client_, id_.c_str()), KESTRIN_OK);
  }
  void TearDown() override {
    // Only handles still set are freed, so a test that frees a handle itself and nulls it does not
    // free it twice.
    if (client_) sIpcFreeClient(client_);
    if (server_) sIpcFreeServer(server_);
  }
  std::string id_;
  void* server_ = nullptr;
  void* client_ = nullptr;
};

TEST(KestrinVersion, FillsAndCutsTheText) {
  char buf[64];
  sIpcLibVersion(buf, sizeof buf);
  EXPECT_EQ(std::string(buf).rfind("kestrin ", 0), 0u) << buf;
  // A buffer of 4 gets three characters and the NUL. A size of 0 writes nothing, so "kes" stays,
  // and a null buffer must return without crashing.
  char small[4] = {'x', 'x', 'x', 'x'};
  sIpcLibVersion(small, 4);
  EXPECT_STREQ(small, "kes");
  sIpcLibVersion(small, 0);  // nothing written, nothing read
  EXPECT_STREQ(small, "kes");
  sIpcLibVersion(nullptr, 10);
}

TEST_F(Kestrin, MessagesArriveAsUpperCaseHexInOrder) {
  // Each byte arrives as two upper-case hex digits: "AB" gives "4142", and the 3000 'z' give 6000
  // characters of "7A". The empty message still arrives, as "".
  const std::vector<std::string> sent = {"AB", "", "\x01\x7f\x80\xff", std::string(3000, 'z')};
  for (const auto& m : sent) ASSERT_EQ(sIpcSendStringMsg(client_, m.c_str()), KESTRIN_OK);
  ASSERT_TRUE(PollUntil(server_, sent.size()));
  ASSERT_EQ(gGot.size(), sent.size());
  EXPECT_EQ(gGot[0], "4142");
  EXPECT_EQ(gGot[1], "");
  EXPECT_EQ(gGot[2], "017F80FF");
  std::string zs;
  for (int i = 0; i < 3000; ++i) zs += "7A";
  EXPECT_EQ(gGot[3], zs);
}

TEST_F(Kestrin, TheLargestMessagePassesAndALargerOneIsRefused) {
  // The refused send queues nothing, so only one message arrives, twice KESTRIN_MAX_MSG characters
  // long in hex.
  const std::string largest(KESTRIN_MAX_MSG, 'q');
  ASSERT_EQ(sIpcSendStringMsg(client_, largest.c_str()), KESTRIN_OK);
  const std::string larger(KESTRIN_MAX_MSG + 1, 'q');
  EXPECT_EQ(sIpcSendStringMsg(client_, larger.c_str()), KESTRIN_E_TOOBIG);
  ASSERT_TRUE(PollUntil(server_, 1));
  EXPECT_EQ(gGot[0].size(), 2u * KESTRIN_MAX_MSG);
}

TEST_F(Kestrin, TheByteSendCarriesZeroBytesWhole) {
  // The byte send takes the length as given and keeps NULs. The string send from offset 1 stops at
  // the last NUL and carries only "zz". Refused sends add nothing, so four messages arrive.
  const std::string withZeros("\x00\x7A\x7A\x00", 4);
  ASSERT_EQ(sIpcSendBytesMsg(client_, withZeros.data(), 4), KESTRIN_OK);
  ASSERT_EQ(sIpcSendBytesMsg(client_, nullptr, 0), KESTRIN_OK);  // an empty message
  ASSERT_EQ(sIpcSendStringMsg(client_, withZeros.c_str() + 1), KESTRIN_OK);  // text ends at its NUL
  const std::string largest(KESTRIN_MAX_MSG, '\0');
  ASSERT_EQ(sIpcSendBytesMsg(client_, largest.data(), KESTRIN_MAX_MSG), KESTRIN_OK);
  EXPECT_EQ(sIpcSendBytesMsg(client_, largest.data(), KESTRIN_MAX_MSG + 1), KESTRIN_E_TOOBIG);
  EXPECT_EQ(sIpcSendBytesMsg(client_, "x", -1), KESTRIN_E_ARG);
  EXPECT_EQ(sIpcSendBytesMsg(client_, nullptr, 1), KESTRIN_E_ARG);
  EXPECT_EQ(sIpcSendBytesMsg(server_, "x", 1), KESTRIN_E_HANDLE);
  ASSERT_TRUE(PollUntil(server_, 4));
  ASSERT_EQ(gGot.size(), 4u);
  EXPECT_EQ(gGot[0], "007A7A00");
  EXPECT_EQ(gGot[1], "");
  EXPECT_EQ(gGot[2], "7A7A");
  EXPECT_EQ(gGot[3], std::string(2u * KESTRIN_MAX_MSG, '0'));
}

TEST_F(Kestrin, WithoutAStringCallbackMessagesKeepWaiting) {
  ASSERT_EQ(sIpcSendStringMsg(client_, "hi"), KESTRIN_OK);
  // Give the reader time to take it, then poll without a taker.
  ASSERT_TRUE(WaitUntil([&] {
    // A poll without a string callback still returns KESTRIN_OK but leaves the message queued, and
    // the short PollUntil then collects it. A single "6869" shows the message was neither taken by
    // the first poll nor handed over twice.
    return sIpcExecOnMsg(server_, 10, 10, nullptr, nullptr, nullptr, nullptr, nullptr) == KESTRIN_OK &&
           PollUntil(server_, 1, 50);
  }));
  EXPECT_EQ(gGot, std::vector<std::string>{"6869"});
}

TEST_F(Kestrin, TheExtendedPollNamesTheServer) {
  ASSERT_EQ(sIpcSendStringMsg(client_, "x"), KESTRIN_OK);
  ASSERT_TRUE(WaitUntil([&] {
    sIpcExecOnMsgExt(server_, 10, 10, CollectExt, nullptr, nullptr, nullptr, nullptr);
    return !gGot.empty();
  }));
  // The first argument of an extended callback is the handle of the server being polled.
  EXPECT_EQ(gServerSeen, server_);
}

TEST_F(Kestrin, ACallbackCannotFreeOrPollItsOwnServer) {
  ASSERT_EQ(sIpcSendStringMsg(client_, "x"), KESTRIN_OK);
  ASSERT_TRUE(WaitUntil([&] {
    sIpcExecOnMsgExt(server_, 10, 10, MeddleExt, nullptr, nullptr, nullptr, nullptr);
    return !gGot.empty();
  }));
  EXPECT_EQ(gFreeInCallback, KESTRIN_E_BUSY);
  EXPECT_EQ(gPollInCallback, KESTRIN_E_BUSY);
  // Still alive and usable afterwards.
  ASSERT_EQ(sIpcSendStringMsg(client_, "y"), KESTRIN_OK);
  // Two in all: the earlier "x" and this "y".
  ASSERT_TRUE(PollUntil(server_, 2));
}

TEST_F(Kestrin, FailuresGiveTheirCodes) {
  // A braced list evaluates its initializers in order, so the cases run as written. "other" is
  // polled before it starts, then started once with an ID of KESTRIN_MAX_ID characters so the next
  // start meets a started server. It is then freed, so the second free and the poll meet a freed
  // handle.
  void* other = nullptr;
  ASSERT_EQ(sIpcCreateServer(&other), KESTRIN_OK);
  void* idle = nullptr;
  ASSERT_EQ(sIpcCreateClient(&idle), KESTRIN_OK);
  const std::string longId(KESTRIN_MAX_ID + 1, 'i');
  const std::string maxId(KESTRIN_MAX_ID, 'i');
  struct Case {
    const char* what;
    int32_t got;
    int32_t want;
  } cases[] = {
      {"poll of a server not started", Poll(other), KESTRIN_E_STATE},
      {"ID held by another server", sIpcStartServer(other, id_.c_str()), KESTRIN_E_INUSE},
      {"ID too long", sIpcStartServer(other, longId.c_str()), KESTRIN_E_ID},
      {"ID of the largest length", sIpcStartServer(other, maxId.c_str()), KESTRIN_OK},
      {"server started twice", sIpcStartServer(other, "again"), KESTRIN_E_STATE},
      {"no server under the ID", sIpcStartClient(idle, UniqueId("none").c_str()), KESTRIN_E_NOSERVER},
      {"send before a start", sIpcSendStringMsg(idle, "x"), KESTRIN_E_STATE},
      {"server asked before a start", sIpcServerRunning(idle), 0},
      {"NULL handle address", sIpcCreateServer(nullptr), KESTRIN_E_ARG},
      {"NULL client handle address", sIpcCreateClient(nullptr), KESTRIN_E_ARG},
      {"NULL ID", sIpcStartClient(idle, nullptr), KESTRIN_E_ARG},
      {"NULL message", sIpcSendStringMsg(client_, nullptr), KESTRIN_E_ARG},
      {"client handle used as a server", sIpcStartServer(client_, "x"), KESTRIN_E_HANDLE},
      {"server handle used as a client", sIpcSendStringMsg(server_, "x"), KESTRIN_E_HANDLE},
      {"unknown handle", sIpcFreeClient(reinterpret_cast<void*>(~uintptr_t{0})), KESTRIN_E_HANDLE},
      {"free of a server", sIpcFreeServer(other), KESTRIN_OK},
      {"second free of a server", sIpcFreeServer(other), KESTRIN_E_HANDLE},
      {"poll of a freed server", Poll(other), KESTRIN_E_HANDLE},
      {"free of a client", sIpcFreeClient(idle), KESTRIN_OK},
      {"send on a freed client", sIpcSendStringMsg(idle, "x"), KESTRIN_E_HANDLE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(Kestrin, AClientSeesItsServerGoAndReconnectsToTheNextOne) {
  EXPECT_EQ(sIpcServerRunning(client_), 1);
  ASSERT_EQ(sIpcFreeServer(server_), KESTRIN_OK);
  server_ = nullptr;
  // The client learns of the end asynchronously, hence the wait. After that, sends and a new start
  // report KESTRIN_E_NOSERVER until a server holds the ID again.
  EXPECT_TRUE(WaitUntil([&] { return sIpcServerRunning(client_) == 0; }));
  EXPECT_EQ(sIpcSendStringMsg(client_, "lost"), KESTRIN_E_NOSERVER);
  EXPECT_EQ(sIpcStartClient(client_, id_.c_str()), KESTRIN_E_NOSERVER);

  ASSERT_EQ(sIpcCreateServer(&server_), KESTRIN_OK);
  ASSERT_EQ(sIpcStartServer(server_, id_.c_str()), KESTRIN_OK);
  // The same client handle starts again on the same ID once a new server holds it; "6261636B" is
  // "back".
  ASSERT_EQ(sIpcStartClient(client_, id_.c_str()), KESTRIN_OK);
  EXPECT_EQ(sIpcServerRunning(client_), 1);
  ASSERT_EQ(sIpcSendStringMsg(client_, "back"), KESTRIN_OK);
  ASSERT_TRUE(PollUntil(server_, 1));
  EXPECT_EQ(gGot, std::vector<std::string>{"6261636B"});
}

TEST_F(Kestrin, AnEmptyIdIsAName) {
  void* server = nullptr;
  void* client = nullptr;
  ASSERT_EQ(sIpcCreateServer(&server), KESTRIN_OK);
  ASSERT_EQ(sIpcCreateClient(&client), KESTRIN_OK);
  // Another test program may hold "" at the same time; then this one waits.
  ASSERT_TRUE(WaitUntil([&] { return sIpcStartServer(server, "") == KESTRIN_OK; }, 60000));
  ASSERT_EQ(sIpcStartClient(client, ""), KESTRIN_OK);
  ASSERT_EQ(sIpcSendStringMsg(client, "e"), KESTRIN_OK);
  ASSERT_TRUE(PollUntil(server, 1));
  EXPECT_EQ(gGot, std::vector<std::string>{"65"});
  // The fixture frees only its own handles, so these two are freed here.
  sIpcFreeClient(client);
  sIpcFreeServer(server);
}

// Sends until the library refuses; every accepted message must come out of
// the polls, and once drained the server takes messages again.
TEST_F(Kestrin, NothingAcceptedIsLostWhenTheServerFallsBehind) {
  size_t accepted = 0;
  int32_t r = KESTRIN_OK;
  // The extra 100000 tries bound the loop should the library never refuse. It must accept at least
  // KESTRIN_MAX_WAITING before KESTRIN_E_FULL.
  const size_t tries = KESTRIN_MAX_WAITING + 100000;
  for (size_t i = 0; i < tries && r == KESTRIN_OK; ++i) {
    r = sIpcSendStringMsg(client_, std::to_string(i).c_str());
    if (r == KESTRIN_OK) ++accepted;
  }
  ASSERT_EQ(r, KESTRIN_E_FULL);
  EXPECT_GE(accepted, static_cast<size_t>(KESTRIN_MAX_WAITING));
  ASSERT_TRUE(PollUntil(server_, accepted, 30000));
  ASSERT_EQ(gGot.size(), accepted);
  // Every 997th message is checked. A decimal digit d is the byte 0x30 + d, so its hex is "3"
  // followed by d: 12 gives "3132". A match at index i shows the order was kept.
  for (size_t i = 0; i < accepted; i += 997) {
    std::string hex;
    for (char c : std::to_string(i)) hex += "3" + std::string(1, c);
    ASSERT_EQ(gGot[i], hex) << i;
  }
  ASSERT_EQ(sIpcSendStringMsg(client_, "again"), KESTRIN_OK);
  ASSERT_TRUE(PollUntil(server_, accepted + 1));
}

// Runs body in a child process; its return value becomes the exit status.
template <class Body>
int InChild(Body body) {
  const pid_t pid = fork();
  // _exit ends the child without running exit handlers or the test framework's shutdown in its
  // copy of this process.
  if (pid == 0) _exit(body());
  int status = -1;
  waitpid(pid, &status, 0);
  // A child that did not exit normally, such as one killed by a signal, reports 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(Kestrin, MessagesCrossProcesses) {
  const int status = InChild([&] {
    void* c = nullptr;
    // A non-zero result counts as a failure, and each step returns its own status so the failed
    // one can be told apart.
    if (sIpcCreateClient(&c) || sIpcStartClient(c, id_.c_str())) return 1;
    for (int i = 0; i < 20; ++i)
      if (sIpcSendStringMsg(c, ("m" + std::to_string(i)).c_str())) return 2;
    return sIpcServerRunning(c) == 1 ? 0 : 3;
  });
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(PollUntil(server_, 20));
  // "6D30" is "m0" and "6D3139" is "m19", the first and last of the 20.
  EXPECT_EQ(gGot.front(), "6D30");
  EXPECT_EQ(gGot.back(), "6D3139");
}

// A raw connection to an abstract name, as a program of another user would make.
int RawConnect(const std::string& name) {
  // SOCK_SEQPACKET keeps each send one packet with its bounds, which lets a test hand over a
  // single over-long packet. On a failed connect the socket is closed and -1 returned.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  const TIpcAddress a = IpcAddress(name);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a.Addr), a.Len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A packet of any length reaches the server only from a program that does
// not go through the library's send, which refuses longer messages itself.
// The server takes a message of the bound and closes the connection of a
// longer one, so the marker behind it never arrives.
TEST_F(Kestrin, TheServerRefusesAPacketOverTheBound) {
  const std::string name = IpcName(id_);
  // Each packet is a 0x01 byte followed by the payload, like the marker "\x01" "end". Only the
  // payload shows up, so a taken packet gives 2 * Len hex characters.
  const struct Case {
    size_t Len;
    bool Taken;
  } cases[] = {{KESTRIN_MAX_MSG, true}, {KESTRIN_MAX_MSG + 1, false}, {KESTRIN_MAX_MSG + 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Len);
    gGot.clear();
    const tarvex::TFd conn(RawConnect(name));
    const int fd = conn.Get();
    ASSERT_GE(fd, 0);
    int room = 4 * KESTRIN_MAX_MSG;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    const std::string packet = "\x01" + std::string(c.Len, 'q');
    ASSERT_EQ(send(fd, packet.data(), packet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(packet.size()))
        << strerror(errno);
    // Behind a refused packet the connection may be closed already.
    const ssize_t marker = send(fd, "\x01" "end", 4, MSG_NOSIGNAL);
    if (c.Taken) {
      ASSERT_EQ(marker, 4);
      ASSERT_TRUE(PollUntil(server_, 2));
      EXPECT_EQ(gGot[0].size(), 2 * c.Len);
      EXPECT_EQ(gGot[0].substr(0, 4), "7171");
      EXPECT_EQ(gGot[1], "656E64");
    } else {
      // The socket turning readable while recv gets 0 or an error shows the server closed it. The
      // server's poll then hands over nothing, not even the marker.
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1) << "the connection stays open";
      char b;
      EXPECT_LE(recv(fd, &b, 1, MSG_DONTWAIT), 0);
      Poll(server_);
      EXPECT_TRUE(gGot.empty());
    }
  }
}

// A start towards a peer that takes no connections gives up after a short
// wait, so that a caller on a busy thread is not held up for long.
TEST(KestrinClient, AStartTowardsAFullBacklogGivesUpSoon) {
  const std::string id = UniqueId("busy");
  TFullBacklog busy(id);
  ASSERT_TRUE(busy.Full());
  void* client = nullptr;
  ASSERT_EQ(sIpcCreateClient(&client), KESTRIN_OK);
  const auto t0 = std::chrono::steady_clock::now();
  // The attempt must end within 500 ms, and the client is left unstarted, so a later send gets
  // KESTRIN_E_STATE.
  EXPECT_EQ(sIpcStartClient(client, id.c_str()), KESTRIN_E_FULL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(sIpcSendStringMsg(client, "x"), KESTRIN_E_STATE);
  sIpcFreeClient(client);
}

// Used as both the user and the group ID of the child that acts as another user.
constexpr uid_t kNobody = 65534;

TEST_F(Kestrin, AServerReadsNothingFromAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string name = IpcName(id_);
  const int status = InChild([&] {
    // The group is set first, since a process that has already given up root may no longer change
    // it.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 1;
    const int fd = RawConnect(name);
    if (fd < 0) return 2;
    const char packet[] = "\x01intruder";
    // The server may have closed the connection on us already; else wait
    // for it to (a reset, as it leaves the packet unread).
    const auto closedOnUs = [] { return errno == EPIPE || errno == ECONNRESET; };
    if (send(fd, packet, sizeof packet - 1, MSG_NOSIGNAL) < 0) return closedOnUs() ? 0 : 3;
    char b;
    const ssize_t n = recv(fd, &b, 1, 0);
    // Exit 0 when the server closed the connection (EOF or reset) or the send already met the
    // closed end; 3 and 4 mark the other outcomes.
    return n == 0 || (n < 0 && closedOnUs()) ? 0 : 4;
  });
  ASSERT_EQ(status, 0);
  // The server still serves its own user after refusing the other one.
  ASSERT_EQ(sIpcSendStringMsg(client_, "own"), KESTRIN_OK);
  ASSERT_TRUE(PollUntil(server_, 1));
  EXPECT_EQ(gGot, std::vector<std::string>{"6F776E"});
}

TEST_F(Kestrin, AClientRefusesAServerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // This process (root) squats the name that nobody's server would have.
  const std::string id = UniqueId("squat");
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  // This is the name a server of kNobody would get for this ID, here held by root. The backlog
  // lets the child's connect complete without an accept.
  const TIpcAddress a = IpcAddress(IpcName(id, kNobody));
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&a.Addr), a.Len), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  const int status = InChild([&] {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 1;
    void* c = nullptr;
    if (sIpcCreateClient(&c)) return 2;
    const int32_t r = sIpcStartClient(c, id.c_str());
    // Returning 10 plus the code shows which unexpected result the start gave. After
    // KESTRIN_E_PEER the client stays unstarted and refuses the send with KESTRIN_E_STATE.
    if (r != KESTRIN_E_PEER) return 10 + r;
    return sIpcSendStringMsg(c, "secret") == KESTRIN_E_STATE ? 0 : 3;
  });
  // Closed only after the child has exited, so the name stays held while it starts.
  close(fd);
  EXPECT_EQ(status, 0);
}

}  // namespace
