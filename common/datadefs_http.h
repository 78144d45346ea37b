// HTTP settings of an endpoint and the numbering of HTTP handler threads.
#pragma once

#include <cstdint>
#include <string>

namespace tarvex {

enum THttpMethod : uint8_t { httpGet = 0, httpPost = 1 };

struct THttpServerConfig {
  int32_t ListenAddr = 0;   // IPv4, first octet most significant
  int32_t ListenPort = 0;
  std::string HttpRoot;
  std::string HttpDefUri;
  bool Https = false;
  std::string HttpCAFile;
  std::string HttpCertFile;
  std::string HttpPrivKey;
  std::string HttpKeyPw;
  int32_t ReservedInt = 0;
  void* PreProcCtx = nullptr;
  std::string HttpUploadDir;
  int32_t HttpUploadFiles = 0;
  int32_t HttpUploadSize = 0;
  bool HttpUploadAct = false;
  bool HttpUploadFull = false;
  bool HttpAuth = false;
  std::string HttpUser;
  std::string HttpPw;
};

struct THttpClientConfig {
  bool HttpClientHttps = false;
  std::string HttpClientUrl;
  std::string HttpClientUserAgent;
  std::string HttpClientMimeType;
  std::string HttpClientAddHeaders;  // one header per line, each ended by "\n"
  std::string ReservedText;
  bool ReservedFlag1 = false;
  bool ReservedFlag2 = false;
  bool ReservedFlag3 = false;
  int32_t HttpClientGetFreq = 0;     // seconds
  THttpMethod HttpClientMethod = httpGet;
};

// Next number of the process-wide handler-thread sequence: 0, 1, 2, ...
// Any thread.
int64_t GetNextThreadIdx();

}  // namespace tarvex
