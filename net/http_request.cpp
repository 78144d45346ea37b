/*
 * Parses one request from a stream that already holds all of it, then answers it. Run reads the
 * request line; ReadHeaders collects the header lines into ReqHeaders while NoteHttpFraming
 * gathers the body framing; ReadBody checks the framing and the length before it reads exactly
 * Content-Length bytes; only then do authentication and ServeHttpRequest decide the status.
 * ReqHeaders is reused: once the request is read it is cleared and refilled with the answer's
 * lines, which Answer writes after the status line. Refuse logs and answers; SocketError only
 * logs.
 */
#include "net/http_request.h"

#include <cctype>
#include <utility>

#include "common/datetime.h"
#include "common/string_util.h"
#include "net/http_auth.h"

namespace tarvex {
namespace {

// Only text is upper-cased, so prefix must already be upper case: "authorization: x" matches
// "AUTHORIZATION:".
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// Header lines are traced; a password is never part of a trace.
std::string TraceHeader(const std::string& line) {
  return StartsWithNoCase(line, "AUTHORIZATION:") ? "received: Authorization: ..." : "received: " + line;
}

}  // namespace

THttpExchange::THttpExchange(THttpStream& stream, const THttpServerConfig& config, const THttpLimits& limits,
                             TLogFn log, TDataFn data)
    : stream_(stream), config_(config), limits_(limits), log_(std::move(log)), data_(std::move(data)) {}

void THttpExchange::Run() {
  // The stream holds the whole request: nothing is waited for.
  THttpReader reader(stream_);
  std::string line;
  const int32_t rc = reader.ReadLine(line, limits_.MaxLine);
  // A request line that is too long is answered 414 with headers, since its protocol is not known
  // yet.
  if (rc == kHttpErrLineTooLong) return Refuse(414, "request line too long", true);
  if (rc != 0) return SocketError(rc);
  // An empty request line ends the exchange with no answer.
  if (line.empty()) return Trace("empty string received");
  Trace("received: " + line);

  auto [method, rest] = HttpNextWord(line);
  if (method.empty() || rest.empty()) return Trace("method empty");
  Trace("method received: " + method);
  auto [uri, afterUri] = HttpNextWord(rest);
  Trace("uri received: " + uri);
  // "" or "/" becomes "/" plus HttpDefUri: "index.html" gives "/index.html".
  if (uri.empty() || uri == "/") uri = "/" + config_.HttpDefUri;
  Trace("uri: " + uri, lvInfo);
  const std::string protocol = HttpNextWord(afterUri).first;
  Trace("protocol received: " + protocol);

  // A request line holding only a method and a URI reads no header lines, and its answer goes out
  // without any.
  const bool withHeaders = !protocol.empty();
  THttpFraming framing;
  ReqHeaders.clear();
  if (withHeaders) {
    // A protocol word not starting with "HTTP/" is logged and gets no answer.
    if (protocol.compare(0, 5, "HTTP/") != 0) return log_("protocol error: \"HTTP/\" not found", lvError);
    if (!ReadHeaders(reader, framing)) return;
  }
  if (!ReadBody(reader, framing, withHeaders)) return;

  // Authentication reads the request's header lines, so it must run before ReqHeaders is cleared
  // for the answer.
  const bool passed = !config_.HttpAuth || HttpBasicAuthPasses(ReqHeaders, config_.HttpUser, config_.HttpPw);
  ReqHeaders.clear();
  RespBody.clear();
  // A failed check answers 401 and adds the challenge as the answer's only header line.
  int32_t status = 401;
  if (passed)
    status = ServeHttpRequest(method, config_.HttpRoot + uri);
  else
    ReqHeaders.push_back(kHttpAuthChallenge);
  Answer(status, withHeaders);
}

bool THttpExchange::ReadHeaders(THttpReader& reader, THttpFraming& framing) {
  std::string line;
  for (;;) {
    const int32_t rc = reader.ReadLine(line, limits_.MaxLine);
    if (rc == kHttpErrLineTooLong) {
      Refuse(431, "header line too long", true);
      return false;
    }
    if (rc != 0) {
      SocketError(rc);
      return false;
    }
    if (line.empty()) return true;
    // The limit is checked before a line is stored, so at most MaxHeaderLines lines are kept; the
    // empty line that ends the header is not counted.
    if (ReqHeaders.size() >= limits_.MaxHeaderLines) {
      Refuse(431, "too many header lines", true);
      return false;
    }
    Trace(TraceHeader(line));
    NoteHttpFraming(line, framing);
    ReqHeaders.push_back(std::move(line));
  }
}

bool THttpExchange::ReadBody(THttpReader& reader, const THttpFraming& framing, bool withHeaders) {
  ReqBody.clear();
  if (framing.RefusalStatus != 0) {
    Refuse(framing.RefusalStatus, framing.Refusal, withHeaders);
    return false;
  }
  const int64_t contentLength = framing.Length;
  // A negative length means no Content-Length was given, and the body stays empty.
  if (contentLength < 0) return true;
  // Refused before any memory is set aside for it.
  if (contentLength > limits_.MaxBody) {
    Refuse(413, "request body too large: " + framing.LengthText, withHeaders);
    return false;
  }
  // The bytes have arrived: the length is what the stream holds.
  ReqBody.reserve(static_cast<size_t>(contentLength));
  const int32_t rc = reader.ReadBytes(ReqBody, static_cast<size_t>(contentLength));
  Trace("input data len: " + std::to_string(ReqBody.size()), lvInfo);
  if (rc != 0) {
    ReqBody.clear();
    SocketError(rc);
    return false;
  }
  return true;
}

void THttpExchange::Refuse(int32_t status, const std::string& why, bool withHeaders) {
  log_(why, lvError);
  ReqHeaders.clear();
  RespBody.clear();
  Answer(status, withHeaders);
}

void THttpExchange::Answer(int32_t status, bool withHeaders) {
  Trace("HTTP Result: " + std::to_string(status), lvInfo);
  std::string head = "HTTP/1.0 " + std::to_string(status) + "\r\n";
  // An open RespFile takes precedence: its size is sent and RespBody is ignored.
  const int64_t bodySize = RespFile.Valid() ? RespFileSize : static_cast<int64_t>(RespBody.size());
  if (withHeaders) {
    // The length, Connection and Date lines are added only for a non-empty body; an empty 401
    // carries only its challenge.
    if (bodySize > 0) {
      ReqHeaders.push_back("Content-length: " + std::to_string(bodySize));
      ReqHeaders.push_back("Connection: close");
      ReqHeaders.push_back("Date: " + HttpDateNow());
    }
    for (const std::string& h : ReqHeaders) {
      head += h;
      head += "\r\n";
      Trace("send headers: " + h);
    }
    head += "\r\n";
  }
  if (const int32_t rc = stream_.Send(head.data(), head.size()); rc != 0) return SocketError(rc);
  if (RespFile.Valid()) {
    // With KeepFile set the file stays in RespFile for the caller to send after the head.
    if (!keepFile_) SendFile();
    return;
  }
  if (RespBody.empty()) return;
  stream_.Send(RespBody.data(), RespBody.size());  // a failure here goes unnoticed
  Trace("output data len: " + std::to_string(RespBody.size()), lvInfo);
}

void THttpExchange::SocketError(int32_t code) { log_("socket error: " + stream_.ErrorText(code), lvError); }

}  // namespace tarvex
