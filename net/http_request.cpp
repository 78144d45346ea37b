#include "net/http_request.h"

#include <cctype>
#include <limits>
#include <utility>

#include "common/datetime.h"
#include "common/string_util.h"
#include "net/http_auth.h"

namespace tarvex {
namespace {

// s without the characters of `chars` at either end.
std::string_view Trim(std::string_view s, const char* chars) {
  const size_t first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

// Blanks and tabs around a header value (HTTP's optional white space).
std::string_view TrimWhiteSpace(std::string_view s) { return Trim(s, " \t"); }

// A header line's field name equals name, ignoring case; *blankBeforeColon
// tells whether blanks stand between the name and the colon.
bool IsHeader(std::string_view line, std::string_view name, bool* blankBeforeColon) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view written = line.substr(0, colon);
  const std::string_view bare = written.substr(0, written.find_last_not_of(" \t") + 1);
  if (bare.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (AsciiLower(bare[i]) != AsciiLower(name[i])) return false;
  *blankBeforeColon = bare.size() != written.size();
  return true;
}

std::string TrimBlanks(std::string_view s) { return std::string(Trim(s, " ")); }

// The part before the first blank and the part after it, both without
// leading and trailing blanks.
std::pair<std::string, std::string> NextWord(std::string_view text) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {TrimBlanks(text), ""};
  return {TrimBlanks(text.substr(0, blank)), TrimBlanks(text.substr(blank + 1))};
}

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

int64_t ParseContentLength(const std::string& line, std::string* original) {
  const size_t colon = line.find(':');
  const std::string_view text =
      colon == std::string::npos ? std::string_view() : TrimWhiteSpace(std::string_view(line).substr(colon + 1));
  if (original) *original = std::string(text);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  // A length beyond the range is refused as too large rather than taken as
  // no body at all.
  return ParseDecimal(text, 0, kMax, v) ? v : kMax;
}

bool HttpHeaderArrived(std::string_view bytes, const THttpLimits& limits) {
  const size_t maxLine = limits.MaxLine;
  size_t end = bytes.find("\r\n");
  // As THttpReader::ReadLine: maxLine bytes and a CR may still be followed by the LF.
  if (end == std::string_view::npos) return bytes.size() > maxLine + 1;
  if (end > maxLine) return true;
  const auto [method, rest] = NextWord(bytes.substr(0, end));
  if (method.empty() || rest.empty()) return true;
  const std::string protocol = NextWord(NextWord(rest).second).first;
  if (protocol.compare(0, 5, "HTTP/") != 0) return true;
  for (size_t at = end + 2, lines = 0;; at = end + 2, ++lines) {
    end = bytes.find("\r\n", at);
    if (end == std::string_view::npos) return bytes.size() - at > maxLine + 1;
    if (end == at || end - at > maxLine || lines >= limits.MaxHeaderLines) return true;
  }
}

THttpExchange::THttpExchange(THttpStream& stream, const THttpServerConfig& config, const THttpLimits& limits,
                             TLogFn log, TDataFn data)
    : stream_(stream), config_(config), limits_(limits), log_(std::move(log)), data_(std::move(data)) {}

void THttpExchange::Run() {
  if (startMs_ == 0) startMs_ = MonotonicMs();
  THttpReader reader(stream_, limits_.ReadTimeoutMs, startMs_ + limits_.HeaderDeadlineMs);
  std::string line;
  const int32_t rc = reader.ReadLine(line, limits_.MaxLine);
  if (rc == kHttpErrLineTooLong) return Refuse(414, "request line too long", true);
  if (rc != 0) return SocketError(rc);
  if (line.empty()) return Trace("empty string received");
  Trace("received: " + line);

  auto [method, rest] = NextWord(line);
  if (method.empty() || rest.empty()) return Trace("method empty");
  Trace("method received: " + method);
  auto [uri, afterUri] = NextWord(rest);
  Trace("uri received: " + uri);
  if (uri.empty() || uri == "/") uri = "/" + config_.HttpDefUri;
  Trace("uri: " + uri, lvInfo);
  const std::string protocol = NextWord(afterUri).first;
  Trace("protocol received: " + protocol);

  const bool withHeaders = !protocol.empty();
  TFraming framing;
  ReqHeaders.clear();
  if (withHeaders) {
    if (protocol.compare(0, 5, "HTTP/") != 0) return log_("protocol error: \"HTTP/\" not found", lvError);
    if (!ReadHeaders(reader, framing)) return;
  }
  if (!ReadBody(reader, framing, withHeaders)) return;

  const bool passed = !config_.HttpAuth || HttpBasicAuthPasses(ReqHeaders, config_.HttpUser, config_.HttpPw);
  ReqHeaders.clear();
  RespBody.clear();
  int32_t status = 401;
  if (passed)
    status = ServeHttpRequest(method, config_.HttpRoot + uri);
  else
    ReqHeaders.push_back(kHttpAuthChallenge);
  Answer(status, withHeaders);
}

bool THttpExchange::ReadHeaders(THttpReader& reader, TFraming& framing) {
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
    if (ReqHeaders.size() >= limits_.MaxHeaderLines) {
      Refuse(431, "too many header lines", true);
      return false;
    }
    Trace(TraceHeader(line));
    NoteFraming(line, framing);
    ReqHeaders.push_back(std::move(line));
  }
}

// The first reason not to read the body counts; a Transfer-Encoding
// overrides a Content-Length, which could only disagree with it.
void THttpExchange::NoteFraming(const std::string& line, TFraming& framing) {
  // A line that begins with a blank or a tab would continue the one before
  // it (obsolete line folding): refused, as HTTP asks, so that no header
  // (a Content-Length among them) can hide in it.
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    if (framing.RefusalStatus == 0) {
      framing.Refusal = "folded header line";
      framing.RefusalStatus = 400;
    }
    return;
  }
  bool blank = false;
  if (IsHeader(line, "Transfer-Encoding", &blank)) {
    if (framing.RefusalStatus == 501) return;
    const std::string_view value = TrimWhiteSpace(std::string_view(line).substr(line.find(':') + 1));
    framing.Refusal = "Transfer-Encoding not implemented: " + std::string(value);
    framing.RefusalStatus = 501;
    return;
  }
  if (!IsHeader(line, "Content-Length", &blank) || framing.RefusalStatus != 0) return;
  std::string text;
  const int64_t length = ParseContentLength(line, &text);
  if (blank || length < 0) {
    framing.Refusal = "bad Content-Length: " + text;
    framing.RefusalStatus = 400;
  } else if (framing.Length >= 0 && length != framing.Length) {
    framing.Refusal = "Content-Length twice: " + framing.LengthText + " and " + text;
    framing.RefusalStatus = 400;
  } else {
    framing.Length = length;
    framing.LengthText = text;
  }
}

bool THttpExchange::ReadBody(THttpReader& reader, const TFraming& framing, bool withHeaders) {
  ReqBody.clear();
  if (framing.RefusalStatus != 0) {
    Refuse(framing.RefusalStatus, framing.Refusal, withHeaders);
    return false;
  }
  const int64_t contentLength = framing.Length;
  if (contentLength < 0) return true;
  // Refused before any memory is set aside for it.
  if (contentLength > limits_.MaxBody) {
    Refuse(413, "request body too large: " + framing.LengthText, withHeaders);
    return false;
  }
  ReqBody.reserve(static_cast<size_t>(contentLength));
  // The per-read bound goes on; besides, a body arriving slower than the
  // minimum rate is cut off, however the client spaces its bytes.
  reader.SetDeadline(limits_.BodyDeadlineMs(startMs_, contentLength));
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
  const int64_t bodySize = RespFile.Valid() ? RespFileSize : static_cast<int64_t>(RespBody.size());
  if (withHeaders) {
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
  if (RespFile.Valid()) return SendFile();
  if (RespBody.empty()) return;
  stream_.Send(RespBody.data(), RespBody.size());  // a failure here goes unnoticed
  Trace("output data len: " + std::to_string(RespBody.size()), lvInfo);
}

void THttpExchange::SocketError(int32_t code) { log_("socket error: " + stream_.ErrorText(code), lvError); }

}  // namespace tarvex
