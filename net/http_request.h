// One HTTP request read from a stream and answered on it: the request line,
// the header lines, a body of exactly Content-Length bytes, Basic
// authentication, and the answer that ServeHttpRequest decides. A body
// that cannot be delimited is refused, never answered 200: any
// Transfer-Encoding with 501, a Content-Length that is no plain decimal
// number or given twice with different values with 400.
//
// Run on a stream that holds the whole request (the server's thread has
// read it, net/http_connection.h), so that it never waits:
// THttpExchange(stream, config, limits, log, data).Run(). Belongs to the one
// thread that runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/datadefs_http.h"
#include "common/datadefs_log.h"
#include "common/unique_fd.h"
#include "net/http_framing.h"
#include "net/http_stream.h"
#include "net/http_types.h"

namespace tarvex {

class THttpExchange {
 public:
  // Every line of the exchange, errors and traces alike; the caller decides
  // which ones leave.
  using TLogFn = std::function<void(const std::string& msg, TLogLevel level)>;
  // A POST body to hand on (HttpUploadAct on, body not empty); valid during
  // the call. False: no room for it now (answered 503). An exception from
  // it ends the exchange without an answer.
  using TDataFn = std::function<bool(const std::string& body)>;

  THttpExchange(THttpStream& stream, const THttpServerConfig& config, const THttpLimits& limits,
                TLogFn log, TDataFn data);

  // A file answer is left in RespFile for the caller to send after the
  // head, instead of being sent here.
  void KeepFile() { keepFile_ = true; }

  // Reads the request and writes the answer; returns when done, answered or
  // not. A file that exists but cannot be opened throws (no answer).
  void Run();

  // The status code for method and path (HttpRoot followed by the request
  // URI); fills RespBody (or opens RespFile) and the answer's header lines.
  int32_t ServeHttpRequest(const std::string& method, const std::string& path);

  // While the request is read its header lines, afterwards the answer's.
  std::vector<std::string> ReqHeaders;
  std::string ReqBody;
  std::string RespBody;
  // A file answered instead of RespBody: sent in pieces of FilePieceSize.
  TFd RespFile;
  int64_t RespFileSize = 0;

 private:
  bool ReadHeaders(THttpReader& reader, THttpFraming& framing);
  bool ReadBody(THttpReader& reader, const THttpFraming& framing, bool withHeaders);
  void SendFile();
  void Refuse(int32_t status, const std::string& why, bool withHeaders);
  void Answer(int32_t status, bool withHeaders);
  void SocketError(int32_t code);
  void Trace(const std::string& msg, TLogLevel level = lvDebug) { log_(msg, level); }
  bool OpenFile(const std::string& path);
  bool InsideRoot(const std::string& path) const;

  THttpStream& stream_;
  const THttpServerConfig& config_;
  const THttpLimits& limits_;
  const TLogFn log_;
  const TDataFn data_;
  bool keepFile_ = false;
};

// The answer to a complete request the server will not hand on because it
// ends: 503, as when the relay has no room for a body.
std::string HttpUnavailableAnswer(bool withHeaders);

// The local time now in the form of RFC 822, e.g. "Sat, 6 Dec 2025 09:05:07 +0100".
std::string HttpDateNow();

}  // namespace tarvex
