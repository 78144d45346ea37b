// How the bytes of one request are cut into its head and its body: the
// rules the exchange reads by (net/http_request.h), also used by the server's
// own thread to know, without reading ahead, when a request has arrived
// whole. Both use these functions, so the two can never disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "net/http_types.h"

namespace tarvex {

// How the header lines delimit the body.
struct THttpFraming {
  int64_t Length = -1;        // Content-Length; -1: none
  std::string LengthText;     // its value as the client wrote it
  std::string Refusal;        // why the body cannot be delimited; "" when it can
  int32_t RefusalStatus = 0;  // 400 or 501
  bool ExpectContinue = false;  // "Expect: 100-continue"
};

// Notes what one header line says about the body. The first reason not to
// read the body counts; a Transfer-Encoding overrides a Content-Length.
void NoteHttpFraming(const std::string& line, THttpFraming& framing);

// The part before the first blank and the part after it, both without
// leading and trailing blanks.
std::pair<std::string, std::string> HttpNextWord(std::string_view text);

// What the first bytes of a connection hold.
struct THttpHead {
  // The exchange can read its head without waiting for more: the header
  // lines ended with an empty line, or the request line names no HTTP
  // protocol (no header lines follow, or it is refused), or a line is too
  // long or there are too many (414, 431).
  bool Complete = false;
  size_t End = 0;            // the head's bytes, when complete
  int64_t BodyLength = 0;    // the body the exchange reads after them
  bool ExpectContinue = false;
  bool WithHeaders = false;  // the request named a protocol
  // The client sends nothing after these bytes and the body: its framing
  // was taken, not refused.
  bool Whole = false;
};
THttpHead ScanHttpHead(std::string_view bytes, const THttpLimits& limits);

// ScanHttpHead(bytes, limits).Complete.
bool HttpHeaderArrived(std::string_view bytes, const THttpLimits& limits);

// The value of a Content-Length header line: the plain decimal number after
// the colon, with or without blanks or tabs around it; -1 when it is not
// one (a sign, "$10", "1e3", nothing), INT64_MAX when it is beyond that
// range. text receives the value without the blanks around it.
int64_t ParseContentLength(const std::string& line, std::string* text = nullptr);

}  // namespace tarvex
