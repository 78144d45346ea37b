// The description line of each kind of receiver and sender.
#include <gtest/gtest.h>

#include <functional>

#include "app/ctrl_protocol.h"
#include "relay/endpoint_factory.h"

using namespace tarvex;

namespace {

struct TCase {
  const char* name;
  bool isSender;
  std::function<void(TConfigData&)> setup;
  const char* expected;
};

TConfigData Defaults() {
  TConfigData c;
  InitConfigData(c);
  return c;
}

}  // namespace

TEST(EndpointDescription, EveryProtocolAndRole) {
  const TCase cases[] = {
      {"default receiver", false, [](TConfigData& c) { c.bIpServer = true; c.IpPort = 12345; },
       "UDP Server PORT: 12345 "},
      {"default sender", true, [](TConfigData& c) { c.IpPort = 54321; }, "UDP Client DEST: 127.0.0.1:54321 "},
      {"udp server bound, multicast", false,
       [](TConfigData& c) { c.bIpServer = true; c.bBind = true; c.BindIp = "10.0.0.1"; c.bMcast = true; c.McastIp = "239.1.1.1"; },
       "UDP Server PORT: 12345 BIND: 10.0.0.1 MCAST: 239.1.1.1 "},
      {"udp multicast client", false, [](TConfigData& c) { c.bMcast = true; }, "UDP Client MCAST: 224.0.0.1:12345 "},
      {"udp client bound: no trailing blank", true,
       [](TConfigData& c) { c.bBind = true; c.BindIp = "10.0.0.1"; c.BindPort = 6000; },
       "UDP Client DEST: 127.0.0.1:12345 BIND: 10.0.0.1:6000"},
      {"tcp server", false, [](TConfigData& c) { c.Protocol = protTcp; c.bIpServer = true; c.IpAddr = "0.0.0.0"; },
       "TCP Server: 0.0.0.0:12345 "},
      {"tcp server bound", false,
       [](TConfigData& c) { c.Protocol = protTcp; c.bIpServer = true; c.bBind = true; },
       "TCP Server: 127.0.0.1:12345 BIND: 127.0.0.1 "},
      {"tcp client bound", true,
       [](TConfigData& c) {
         c.Protocol = protTcp; c.IpAddr = "10.0.0.2"; c.IpPort = 5000;
         c.bBind = true; c.BindIp = "10.0.0.1"; c.BindPort = 6000;
       },
       "TCP Client DEST: 10.0.0.2:5000 BIND: 10.0.0.1:6000"},
      {"serial duplex", false,
       [](TConfigData& c) { c.Protocol = protSerial; c.Serial->Device = "/dev/ttyS0"; c.Serial->BaudRate = 13; },
       "SERIAL /dev/ttyS0 9600 DUPLEX "},
      {"serial simplex", true,
       [](TConfigData& c) { c.Protocol = protSerial; c.Duplex = false; c.Serial->Device = "/dev/ttyUSB1"; c.Serial->BaudRate = 17; },
       "SERIAL /dev/ttyUSB1 115200 SIMPLEX "},
      {"serial speed outside the table", false,
       [](TConfigData& c) { c.Protocol = protSerial; c.Serial->Device = "/dev/ttyS0"; c.Serial->BaudRate = 31; },
       "SERIAL /dev/ttyS0 n/a DUPLEX "},
      {"ipc", false, [](TConfigData& c) { c.Protocol = protIpc; c.IpcId = "Tarvex_In"; }, "IPC IPC-ID: Tarvex_In"},
      {"https server", false,
       [](TConfigData& c) {
         c.Protocol = protHttp; c.bIpServer = true; c.HttpServer.Https = true;
         c.HttpServer.ListenAddr = 0; c.HttpServer.ListenPort = 8443;
       },
       "HTTPS-Server: 0.0.0.0:8443"},
      {"http server", false,
       [](TConfigData& c) {
         c.Protocol = protHttp; c.bIpServer = true;
         c.HttpServer.ListenAddr = 0x7F000001; c.HttpServer.ListenPort = 8080;
       },
       "HTTP-Server: 127.0.0.1:8080"},
      {"http polling receiver", false,
       [](TConfigData& c) { c.Protocol = protHttp; c.HttpClient.HttpClientUrl = "http://h/x"; },
       "HTTP-Client: http://h/x"},
      {"http sender", true,
       [](TConfigData& c) { c.Protocol = protHttp; c.bIpServer = true; c.HttpClient.HttpClientUrl = "http://h/in"; },
       "HTTP-Client: http://h/in"},
      {"https sender", true,
       [](TConfigData& c) { c.Protocol = protHttp; c.HttpClient.HttpClientHttps = true; c.HttpClient.HttpClientUrl = "https://h/in"; },
       "HTTPS-Client: https://h/in"},
      {"unknown protocol", false, [](TConfigData& c) { c.Protocol = static_cast<TIpProtocol>(7); }, ""},
  };
  for (const auto& tc : cases) {
    TConfigData c = Defaults();
    tc.setup(c);
    EXPECT_EQ(DescribeEndpoint(tc.isSender ? TEndpointRole::Sender : TEndpointRole::Receiver, c), tc.expected)
        << tc.name;
  }
}

// Only a receiver that is a UDP client arms the keep-alive timer.
TEST(EndpointDescription, KeepAliveOnlyForUdpClients) {
  for (const TIpProtocol protocol : {protUdp, protTcp, protSerial, protIpc, protHttp}) {
    for (const bool server : {false, true}) {
      TConfigData c = Defaults();
      c.Protocol = protocol;
      c.bIpServer = server;
      EXPECT_EQ(NeedsKeepAlive(c), protocol == protUdp && !server) << protocol << " server " << server;
    }
  }
  TConfigData unknown = Defaults();
  unknown.Protocol = static_cast<TIpProtocol>(7);
  EXPECT_FALSE(NeedsKeepAlive(unknown));
}

TEST(CtrlProtocol, CommandText) {
  const struct {
    std::string datagram;
    TCtrlCommand cmd;
  } cases[] = {
      {"STATUS", TCtrlCommand::Status},
      {"status", TCtrlCommand::Status},
      {"Status-In", TCtrlCommand::StatusIn},
      {"STATUS-OUT", TCtrlCommand::StatusOut},
      {"statistics", TCtrlCommand::Statistics},
      {std::string("STATUS-IN\0junk", 14), TCtrlCommand::StatusIn},
      {"STATUS\n", TCtrlCommand::None},
      {" STATUS", TCtrlCommand::None},
      {std::string("\0STATUS", 7), TCtrlCommand::None},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(ParseCtrlCommand(CtrlCommandText(tc.datagram.data(), tc.datagram.size())), tc.cmd)
        << tc.datagram;
  EXPECT_EQ(CtrlCommandText("\0STATUS", 7), "");
}

TEST(CtrlProtocol, StatusByteCombinesTheStates) {
  const struct {
    TCtrlCommand cmd;
    int in, out;
    uint8_t answer;
  } cases[] = {
      {TCtrlCommand::StatusIn, -1, 0, 255},  {TCtrlCommand::StatusOut, 0, -1, 255},
      {TCtrlCommand::StatusIn, 1, 0, 1},     {TCtrlCommand::Status, -1, -1, 255},
      {TCtrlCommand::Status, 0, -1, 0},      {TCtrlCommand::Status, -1, 1, 1},
      {TCtrlCommand::Status, 0, 1, 1},       {TCtrlCommand::Status, 0, 0, 0},
  };
  for (const auto& tc : cases) EXPECT_EQ(StatusAnswer(tc.cmd, tc.in, tc.out), tc.answer);
}

TEST(CtrlProtocol, MonitorStateJudgesWholeMinutes) {
  const TDateTime now = Now();
  const double minute = 1.0 / 1440.0;
  TMonitorState fresh;
  fresh.Judge(now - 4.99 * minute, 5, now);
  EXPECT_EQ(fresh.Value(), 0);
  TMonitorState exact;
  exact.Judge(now - 5 * minute, 5, now);
  EXPECT_EQ(exact.Value(), 1);
  TMonitorState zero;  // a time-out of 0 reports every monitored endpoint
  zero.Judge(now, 0, now);
  EXPECT_EQ(zero.Value(), 1);
  TMonitorState sticky;  // once 1, stays 1 for the rest of the scan
  sticky.Judge(now - 10 * minute, 5, now);
  sticky.Judge(now, 5, now);
  EXPECT_EQ(sticky.Value(), 1);
}
