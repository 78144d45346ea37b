// One HTTP request read from a stream and answered on it: the request line,
// the header lines, a body of exactly Content-Length bytes, Basic
// authentication, and the answer that ServeHttpRequest decides. A body
// that cannot be delimited is refused, never answered 200: any
// Transfer-Encoding with 501, a Content-Length that is no plain decimal
// number or given twice with different values with 400.
//
// Callable on any THttpStream, so that one request can be handled without a
// socket: THttpExchange(stream, config, limits, log, data).Run(). Belongs to
// the one thread that runs it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/datadefs_http.h"
#include "common/datadefs_log.h"
#include "common/unique_fd.h"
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

  // The connection started at startMs (MonotonicMs() based): its header
  // lines must have arrived by the header bound after it, its body by
  // THttpLimits::BodyDeadlineMs. Without it, the start of Run.
  void SetStart(int64_t startMs) { startMs_ = startMs; }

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
  // How the header lines delimit the body.
  struct TFraming {
    int64_t Length = -1;        // Content-Length; -1: none
    std::string LengthText;     // its value as the client wrote it
    std::string Refusal;        // why the body cannot be delimited; "" when it can
    int32_t RefusalStatus = 0;  // 400 or 501
  };
  bool ReadHeaders(THttpReader& reader, TFraming& framing);
  void NoteFraming(const std::string& line, TFraming& framing);
  bool ReadBody(THttpReader& reader, const TFraming& framing, bool withHeaders);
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
  int64_t startMs_ = 0;
};

// The value of a Content-Length header line: the plain decimal number after
// the colon, with or without blanks or tabs around it; -1 when it is not
// one (a sign, "$10", "1e3", nothing), INT64_MAX when it is beyond that
// range. text receives the value without the blanks around it.
int64_t ParseContentLength(const std::string& line, std::string* text = nullptr);

// Whether the first bytes of a connection let THttpExchange read its
// request header without waiting for more: the request line names no HTTP
// protocol (no header lines follow, or it is refused), or the header lines
// end with an empty line, or a line is longer than limits.MaxLine allows or
// there are more than limits.MaxHeaderLines (answered 414 or 431).
bool HttpHeaderArrived(std::string_view bytes, const THttpLimits& limits);

// The local time now in the form of RFC 822, e.g. "Sat, 6 Dec 2025 09:05:07 +0100".
std::string HttpDateNow();

}  // namespace tarvex
