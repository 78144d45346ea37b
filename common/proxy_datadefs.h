// The configuration record of one receiver or sender, its defaults, and the
// configuration globals of the sections "General" and "Log".
#pragma once

#include <cstdint>
#include <string>

#include "common/datadefs_http.h"
#include "common/datadefs_log.h"
#include "common/serial_port.h"

namespace tarvex {

enum TIpProtocol : int32_t {
  protUdp = 0,
  protTcp = 1,
  protSerial = 2,
  protIpc = 3,
  protHttp = 4,
};

// A copy is independent of its source except for Serial, which all copies share.
struct TConfigData {
  std::string IpAddr;
  int32_t IpPort = 0;
  bool bBind = false;
  std::string BindIp;
  int32_t BindPort = 0;
  bool bMcast = false;
  std::string McastIp;
  TIpProtocol Protocol = protUdp;  // may hold a value outside the enumeration
  bool bIpServer = false;
  bool bMonitoring = false;
  int32_t iMonTimeout = 0;         // minutes
  PSerialPort Serial;
  int32_t RcvTimeOut = 0;          // milliseconds
  bool Duplex = false;
  std::string ProcFn;
  std::string ProcParam;
  std::string IpcId;
  int32_t iIpcTime = 0;            // seconds
  bool bLogHex = false;
  bool bLogDpi = false;
  THttpServerConfig HttpServer;
  THttpClientConfig HttpClient;
};

// Gives a new, zero-filled record its defaults and a new serial port object.
void InitConfigData(TConfigData& config);

// Whether a ProcFn names a plug-in to use now: an existing file that is not
// a directory ("" names none). Any thread.
bool ProcFileExists(const std::string& path);

// Configuration globals; zero, false and empty until LoadConfiguration runs.
// Set on the main thread before any endpoint thread starts, read-only after.
extern bool LogAct;
extern int32_t CtrlIp;      // IPv4, first octet most significant
extern int32_t CtrlPort;
extern bool CtrlAct;
extern int32_t NoOfReceivers;
extern int32_t NoOfSenders;
extern TLogProperties ConfigLogProps;

}  // namespace tarvex
