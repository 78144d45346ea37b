// The control datagram handler: whatever datagram arrives, the requester
// gets exactly one answer datagram when it names a command and none
// otherwise; the answer is one status byte for a status command and the
// statistics text, byte for byte, for "STATISTICS".
//
// The rig is the real application object and a real control server on
// 127.0.0.1 whose answers go to a plain UDP socket of the rig; the handler
// is called with each input as the datagram. Its endpoints: receiver 1
// monitored with a time-out of 0 minutes (so always late), receiver 2 not
// monitored, sender 1 monitored with a long time-out (so in time).
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "app/tarvex_app.h"
#include "common/datadefs_common.h"
#include "common/datetime.h"
#include "fuzz_target.h"
#include "net/udp_server.h"
#include "relay/cl_listener.h"
#include "relay/cl_sender.h"
#include "support/loopback.h"

using namespace tarvex;
using tarvex::test::LocalPort;
using tarvex::test::UdpSocket;

namespace {

constexpr size_t kMaxDatagram = 1024;

const char* const kStatistics =
    "CtrlServer : sends statistics\n"
    "Receiver_1 msg_cnt: 3 msg-data: 30\n"
    "Receiver_2 msg_cnt: 4 msg-data: 40\n"
    "Sender_1 msg_cnt: 6 msg-data: 60\n"
    "all receivers msg_cnt: 7 msg-data: 70\n"
    "all senders msg_cnt: 6 msg-data: 60\n";

struct TRig {
  TTarvex App;
  std::shared_ptr<TUDPServer> Server = std::make_shared<TUDPServer>("0");
  TFd Peer = UdpSocket();

  TRig() {
    AddReceiver(true, 0, 3);
    AddReceiver(false, 5, 4);
    auto s = std::make_unique<TSenderEntry>();
    InitConfigData(s->Config);
    s->Config.bMonitoring = true;
    s->Config.iMonTimeout = 1000000;
    s->Queue = std::make_shared<TIpDataList>();
    s->Obj = TProxySender::Create(0, s->Config, s->Queue, ReturnList);
    s->Obj->SetMsgCnt(6);
    s->Obj->SetMsgData(60);
    SenderList.push_back(std::move(s));
    RecvMsgCnt = 7;
    RecvMsgData = 70;
    SentMsgCnt = 6;
    SentMsgData = 60;

    Server->SetBind(true);
    Server->SetBindIp("127.0.0.1");
    FUZZ_CHECK(Server->Open(), "the control server opens");
    // The server answers whoever sent it the last datagram: the rig's socket.
    const sockaddr_in to = test::Loopback(Server->GetLocalPort());
    ::sendto(Peer.Get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    for (int i = 0; i < 30000 && !Server->PeerKnown(); ++i) ::usleep(1000);
    FUZZ_CHECK(Server->PeerKnown(), "the control server hears the rig's socket");
  }

  void AddReceiver(bool monitored, int32_t timeout, int64_t count) {
    auto r = std::make_unique<TReceiverEntry>();
    InitConfigData(r->Config);
    r->Config.bIpServer = true;
    r->Config.bMonitoring = monitored;
    r->Config.iMonTimeout = timeout;
    r->Queue = std::make_shared<TIpDataList>();
    r->Obj = TProxyListener::Create(static_cast<int32_t>(ReceiverList.size()), r->Config, SenderList, ReturnList,
                                    IpcMsgList);
    r->Obj->SetMsgCnt(count);
    r->Obj->SetMsgData(count * 10);
    ReceiverList.push_back(std::move(r));
  }

  // The next answer waiting at the rig's socket; false when none waits.
  bool TakeAnswer(std::string& answer) {
    char buf[65536];
    const ssize_t n = ::recv(Peer.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return false;
    answer.assign(buf, static_cast<size_t>(n));
    return true;
  }
};

TRig* Rig = nullptr;

// The command a monitor means: the bytes up to the first NUL, a to z in
// capitals, exactly one of the four words.
std::string ExpectedAnswer(std::string_view datagram, bool& answered) {
  std::string text(datagram.substr(0, datagram.find('\0')));
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  answered = datagram.size() >= 1 && datagram.size() <= kMaxDatagram;
  if (text == "STATUS-IN" || text == "STATUS") return std::string(1, '\x01');
  if (text == "STATUS-OUT") return std::string(1, '\x00');
  if (text == "STATISTICS") return kStatistics;
  answered = false;
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Rig = new TRig;  // lives as long as the process: the server's thread may still run at exit
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The connection layer never hands over more than an int32_t count.
  if (size > 65536) return 0;
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  Rig->App.OnCtrlServerData(Rig->Server.get(), data, static_cast<int32_t>(size), -1, test::kLoopback, 40000);
  LogQueue.Clear();

  bool answered = false;
  const std::string expected = ExpectedAnswer(datagram, answered);
  std::string answer;
  const bool got = Rig->TakeAnswer(answer);
  FUZZ_CHECK(got == answered, "a command is answered, anything else is not");
  if (got) {
    FUZZ_CHECK(answer == expected, "the answer is the command's status byte or the statistics text");
    std::string more;
    FUZZ_CHECK(!Rig->TakeAnswer(more), "one datagram per command");
  }
  return 0;
}
