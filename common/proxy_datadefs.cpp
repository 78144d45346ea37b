/*
 * Defines the configuration globals, which start zero, false and empty, and two helpers: a file
 * check for plug-in paths and the defaults that a new receiver or sender record starts from.
 */
#include "common/proxy_datadefs.h"

#include <sys/stat.h>

#include <memory>

namespace tarvex {

bool LogAct = false;
int32_t CtrlIp = 0;
int32_t CtrlPort = 0;
bool CtrlAct = false;
int32_t NoOfReceivers = 0;
int32_t NoOfSenders = 0;
TLogProperties ConfigLogProps;

bool ProcFileExists(const std::string& path) {
  // An empty path is refused before stat is called; stat follows symbolic links, so a link to a
  // regular file counts.
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void InitConfigData(TConfigData& c) {
  c.IpAddr = "127.0.0.1";
  c.IpPort = 12345;
  c.bBind = false;
  c.BindIp = "127.0.0.1";
  c.BindPort = 11111;
  c.bMcast = false;
  c.McastIp = "224.0.0.1";
  c.Protocol = protUdp;
  c.bIpServer = false;

  c.RcvTimeOut = 1000;
  c.Duplex = true;
  c.ProcFn.clear();
  c.ProcParam.clear();
  c.IpcId.clear();
  c.iIpcTime = 5;
  c.bMonitoring = false;
  c.iMonTimeout = 5;

  // Each call makes a new serial object, so only copies taken of the record after this share it.
  c.Serial = std::make_shared<TSerialPort>();

  THttpServerConfig& s = c.HttpServer;
  s.ListenAddr = 0;
  s.ListenPort = 0;
  s.HttpRoot.clear();
  s.HttpDefUri.clear();
  s.Https = false;
  s.HttpCAFile.clear();
  s.HttpCertFile.clear();
  s.HttpPrivKey.clear();
  s.HttpKeyPw.clear();
  s.ReservedInt = 0;
  s.PreProcCtx = nullptr;
  s.HttpUploadDir.clear();
  s.HttpUploadFiles = 1000;
  s.HttpUploadSize = 10;
  s.HttpUploadAct = false;
  s.HttpUploadFull = false;
  s.HttpAuth = false;
  s.HttpUser.clear();
  s.HttpPw.clear();

  THttpClientConfig& h = c.HttpClient;
  h.HttpClientHttps = false;
  h.HttpClientUrl.clear();
  h.HttpClientUserAgent.clear();
  h.HttpClientMimeType.clear();
  h.HttpClientAddHeaders.clear();
  h.ReservedText.clear();
}

}  // namespace tarvex
