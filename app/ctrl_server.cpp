// The UDP control server: status bytes and statistics for an outside monitor.
#include <mutex>
#include <string>

#include "app/ctrl_protocol.h"
#include "app/tarvex_app.h"
#include "common/datadefs_common.h"
#include "common/ip_text.h"
#include "net/nxNetwork.h"
#include "relay/cl_listener.h"
#include "relay/cl_sender.h"

namespace tarvex {
namespace {

constexpr int32_t kMaxCtrlDatagram = 1024;

std::string CountsLine(const std::string& name, int64_t cnt, int64_t data) {
  return name + " msg_cnt: " + std::to_string(cnt) + " msg-data: " + std::to_string(data);
}

}  // namespace

void TTarvex::StartControlServer() {
  if (CtrlPort < 1 || CtrlPort > 65535) {
    // Port 0 would listen on a port of the system's choice that no monitor knows.
    WriteMsg("CtrlServer : CtrlPort=" + std::to_string(CtrlPort) + " is out of 1-65535");
    WriteMsg("ControlServer connection error");
    return;
  }
  auto server = std::make_shared<TUDPServer>(std::to_string(CtrlPort));
  server->SetBindIp(IpToText(static_cast<uint32_t>(CtrlIp)));
  server->SetBind(true);
  server->OnEvent = [this](TConnection* s, TConnectionEvent e, int32_t id, uint32_t ip, int32_t port) {
    OnCtrlServerEvent(s, e, id, ip, port);
  };
  server->OnData = [this](TConnection* s, const uint8_t* d, int32_t n, int32_t id, uint32_t ip, int32_t port) {
    OnCtrlServerData(s, d, n, id, ip, port);
  };
  server->Open();
  if (server->Active()) {
    WriteMsg("ControlServer listening: " + IpToText(static_cast<uint32_t>(CtrlIp)) + ":" +
             std::to_string(CtrlPort));
  } else {
    // What it tried and why, before the line monitors know.
    if (!server->FailedStep().empty())
      WriteMsg("CtrlServer : " + server->FailedStep() + ": " + server->LastErrorText());
    WriteMsg("ControlServer connection error");
  }
  CtrlServer = std::move(server);
}

void TTarvex::OnCtrlServerEvent(TConnection*, int32_t, int32_t, uint32_t, int32_t) {}

void TTarvex::OnCtrlServerData(TConnection* server, const uint8_t* data, int32_t size, int32_t,
                               uint32_t remoteIp, int32_t remotePort) {
  if (!server || ShuttingDown() || size < 1 || size > kMaxCtrlDatagram) return;
  // The command and its console lines need nothing that GlobalLock guards:
  // relaying does not wait for the console and log file meanwhile.
  const std::string command = CtrlCommandText(data, static_cast<size_t>(size));
  const TCtrlCommand cmd = ParseCtrlCommand(command);
  if (cmd == TCtrlCommand::None) {
    WriteMsg(command.empty() ? "CtrlServer : error - empty message received"
                             : "CtrlServer : error - wrong message received");
    return;
  }
  WriteMsg("CtrlServer : client connected " + IpToText(remoteIp) + ":" + std::to_string(remotePort));
  WriteMsg("CtrlServer : cmd received " + command);

  // Only what the answer reads is taken under GlobalLock; the answer is
  // sent and its lines written after letting it go, so relaying never waits
  // for the requester or the log file.
  std::string lines;
  TMonitorState inState, outState;
  {
    std::lock_guard<std::mutex> lock(GlobalLock);
    if (ShuttingDown()) return;  // the shutdown releases what the answer reads
    const TDateTime now = Now();
    for (size_t i = 0; i < ReceiverList.size(); ++i) {
      const auto& e = ReceiverList[i];
      if (!e->Obj) continue;
      lines += CountsLine("Receiver_" + std::to_string(i + 1), e->Obj->MsgCnt(), e->Obj->MsgData()) + "\n";
      if (e->Config.bMonitoring) inState.Judge(e->Obj->LastRecv(), e->Config.iMonTimeout, now);
    }
    for (size_t i = 0; i < SenderList.size(); ++i) {
      const auto& e = SenderList[i];
      if (!e->Obj) continue;
      lines += CountsLine("Sender_" + std::to_string(i + 1), e->Obj->MsgCnt(), e->Obj->MsgData()) + "\n";
      // A sender is judged only once anything was received at all.
      if (e->Config.bMonitoring && RecvMsgCnt > 0) outState.Judge(e->Obj->LastSend(), e->Config.iMonTimeout, now);
    }
    lines += CountsLine("all receivers", RecvMsgCnt, RecvMsgData) + "\n";
    lines += CountsLine("all senders", SentMsgCnt, SentMsgData) + "\n";
  }

  if (cmd == TCtrlCommand::Statistics) {
    const std::string text = "CtrlServer : sends statistics\n" + lines;
    try {
      server->Send(text.data(), static_cast<int32_t>(text.size()));
      if (server->LastErrorCode() != 0) throw std::runtime_error("send failed");
      WriteMsg("CtrlServer : " + text);
    } catch (...) {
      WriteMsg("CtrlServer : sending general error");
    }
    return;
  }
  const uint8_t answer = StatusAnswer(cmd, inState.Value(), outState.Value());
  try {
    server->Send(&answer, 1);
    if (server->LastErrorCode() != 0) throw std::runtime_error("send failed");
    if (answer == 0)
      WriteMsg("CtrlServer : sends 'ok' -> 0");
    else if (answer == 1)
      WriteMsg("CtrlServer : sends 'error' -> 1");
    else
      WriteMsg("CtrlServer : sends 'n/a' -> -1");
  } catch (...) {
    WriteMsg("CtrlServer : sending process general error");
  }
}

}  // namespace tarvex
