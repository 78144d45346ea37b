#include "net/http_framing.h"

#include <algorithm>
#include <limits>

#include "common/string_util.h"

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

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// A header line's field name equals name, ignoring case; *blankBeforeColon
// tells whether blanks stand between the name and the colon.
bool IsHeader(std::string_view line, std::string_view name, bool* blankBeforeColon) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view written = line.substr(0, colon);
  const std::string_view bare = written.substr(0, written.find_last_not_of(" \t") + 1);
  if (!EqualsNoCase(bare, name)) return false;
  *blankBeforeColon = bare.size() != written.size();
  return true;
}

std::string_view HeaderValue(std::string_view line) { return TrimWhiteSpace(line.substr(line.find(':') + 1)); }

// The head is complete at `end`; what body follows it.
THttpHead CompleteAt(size_t end) {
  THttpHead head;
  head.Complete = true;
  head.End = end;
  return head;
}

}  // namespace

std::pair<std::string, std::string> HttpNextWord(std::string_view text) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {std::string(Trim(text, " ")), ""};
  return {std::string(Trim(text.substr(0, blank), " ")), std::string(Trim(text.substr(blank + 1), " "))};
}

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

void NoteHttpFraming(const std::string& line, THttpFraming& framing) {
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
  if (IsHeader(line, "Expect", &blank)) {
    framing.ExpectContinue = EqualsNoCase(HeaderValue(line), "100-continue");
    return;
  }
  if (IsHeader(line, "Transfer-Encoding", &blank)) {
    if (framing.RefusalStatus == 501) return;
    framing.Refusal = "Transfer-Encoding not implemented: " + std::string(HeaderValue(line));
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

// Step by step as THttpExchange::Run reads: each place where it would stop
// reading ends the head there.
THttpHead ScanHttpHead(std::string_view bytes, const THttpLimits& limits) {
  const size_t maxLine = limits.MaxLine;
  size_t end = bytes.find("\r\n");
  // As THttpReader::ReadLine: maxLine bytes and a CR may still be followed by the LF.
  if (end == std::string_view::npos) return bytes.size() > maxLine + 1 ? CompleteAt(bytes.size()) : THttpHead{};
  if (end > maxLine) return CompleteAt(end + 2);
  const auto [method, rest] = HttpNextWord(bytes.substr(0, end));
  if (method.empty() || rest.empty()) return CompleteAt(end + 2);
  const std::string protocol = HttpNextWord(HttpNextWord(rest).second).first;
  if (protocol.compare(0, 5, "HTTP/") != 0) {
    THttpHead head = CompleteAt(end + 2);
    head.WithHeaders = !protocol.empty();
    return head;
  }
  THttpFraming framing;
  for (size_t at = end + 2, lines = 0;; at = end + 2, ++lines) {
    end = bytes.find("\r\n", at);
    if (end == std::string_view::npos) {
      if (bytes.size() - at <= maxLine + 1) return {};
      THttpHead refused = CompleteAt(bytes.size());
      refused.WithHeaders = true;
      return refused;
    }
    if (end - at > maxLine || (end != at && lines >= limits.MaxHeaderLines)) {
      THttpHead refused = CompleteAt(end + 2);
      refused.WithHeaders = true;
      return refused;
    }
    if (end == at) break;
    NoteHttpFraming(std::string(bytes.substr(at, end - at)), framing);
  }
  THttpHead head = CompleteAt(end + 2);
  head.WithHeaders = true;
  if (framing.RefusalStatus == 0 && framing.Length <= limits.MaxBody) {
    head.Whole = true;
    head.BodyLength = std::max<int64_t>(framing.Length, 0);
    head.ExpectContinue = framing.Length > 0 && framing.ExpectContinue;
  }
  return head;
}

bool HttpHeaderArrived(std::string_view bytes, const THttpLimits& limits) {
  return ScanHttpHead(bytes, limits).Complete;
}

}  // namespace tarvex
