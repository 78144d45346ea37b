// One HTTP request on one connection: request line, header lines, body and
// Basic authentication, answered by the server's real request handling on a
// stream in memory. Properties besides "no crash":
//   - a GET never answers a file outside HttpRoot (every file outside holds
//     a marker that must never appear in an answer);
//   - with authentication on, nothing is handed on and no file is served
//     unless the request carries the configured credentials;
//   - a body handed on is bytes of the request, within the body bound;
//   - an answer starts with "HTTP/1.0 " and a status code;
//   - no answer comes for a request that has not arrived whole by the
//     framing the server's thread reads by, and the bytes it cuts out give
//     the same answer as the whole input.
//
// The first input byte picks the settings (authentication, upload, root
// written with or without its final "/", default document), the second how
// the request arrives (pieces of 1 to 256 bytes); the rest is the request.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/datadefs_http.h"
#include "fuzz_target.h"
#include "net/http_request.h"
#include "net/http_stream.h"
#include "net/http_types.h"

using namespace tarvex;

namespace {

constexpr std::string_view kOutsideMark = "OUTSIDE-THE-ROOT-7f3a";
constexpr std::string_view kCredentials = "dXNlcjpzZWNyZXQ=";  // user:secret

// <dir>/www is the root: index.html, a.txt, sub/b.txt. Outside it:
// <dir>/secret.txt, <dir>/www-private/secret and <dir>/sub/x, each holding
// the marker.
class TSite {
 public:
  TSite() {
    dir_ = MakeFuzzDir("http");
    namespace fs = std::filesystem;
    fs::create_directories(dir_ + "/www/sub");
    fs::create_directories(dir_ + "/www-private");
    fs::create_directories(dir_ + "/sub");
    Write("www/index.html", "<html>index</html>");
    Write("www/a.txt", "inside a");
    Write("www/sub/b.txt", "inside b");
    for (const char* outside : {"secret.txt", "www-private/secret", "sub/x"}) Write(outside, std::string(kOutsideMark));
  }
  ~TSite() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }

 private:
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  std::string dir_;
};

TSite* Site = nullptr;

// An answer without its Date line, which may name the next second.
std::string WithoutDate(const std::string& answer) {
  const size_t at = answer.find("\r\nDate: ");
  if (at == std::string::npos) return answer;
  return answer.substr(0, at) + answer.substr(answer.find("\r\n", at + 2));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static TSite site;
  Site = &site;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t chunk = 1 + data[1];
  const std::string request(reinterpret_cast<const char*>(data + 2), size - 2);

  THttpServerConfig config;
  config.HttpRoot = Site->Dir() + ((flags & 1) ? "/www/" : "/www");
  config.HttpDefUri = (flags & 2) ? "" : "index.html";
  config.HttpAuth = (flags & 4) != 0;
  config.HttpUser = "user";
  config.HttpPw = "secret";
  config.HttpUploadAct = (flags & 8) == 0;
  if (flags & 16) config.HttpRoot.clear();
  THttpLimits limits;
  limits.MaxBody = 64 * 1024;
  limits.MaxLine = 1024;
  limits.MaxHeaderLines = 20;
  limits.ReadTimeoutMs = 1;

  TMemoryHttpStream stream(request, chunk);
  bool handedOn = false;
  THttpExchange exchange(
      stream, config, limits, [](const std::string&, TLogLevel) {},
      [&](const std::string& body) {
        handedOn = true;
        FUZZ_CHECK(!body.empty() && config.HttpUploadAct, "only a non-empty body is handed on, and only with upload on");
        FUZZ_CHECK(body.size() <= static_cast<size_t>(limits.MaxBody), "a body handed on is within the bound");
        FUZZ_CHECK(request.find(body) != std::string::npos, "a body handed on is bytes of the request");
        return true;
      });
  exchange.Run();

  const std::string& out = stream.Output();
  FUZZ_CHECK(out.find(kOutsideMark) == std::string::npos || request.find(kOutsideMark) != std::string::npos,
             "no file outside HttpRoot is answered");
  if (!out.empty()) {
    FUZZ_CHECK(out.rfind("HTTP/1.0 ", 0) == 0 && out.size() >= 14 && out.compare(12, 2, "\r\n") == 0,
               "an answer starts with the status line");
  }
  // The server's thread reads a request as far as the framing says and
  // hands exactly those bytes to a handler: before its head has arrived,
  // or its body, the exchange could only have waited for more; with them,
  // it answers as it does with whatever follows.
  const THttpHead head = ScanHttpHead(request, limits);
  const size_t whole = head.End + static_cast<size_t>(head.BodyLength);
  if (!head.Complete || request.size() < whole) {
    FUZZ_CHECK(out.empty(), "no answer before the request has arrived whole");
  } else {
    TMemoryHttpStream cut(request.substr(0, whole), chunk);
    THttpExchange again(cut, config, limits, [](const std::string&, TLogLevel) {},
                        [](const std::string&) { return true; });
    again.Run();
    FUZZ_CHECK(WithoutDate(cut.Output()) == WithoutDate(out), "the request's own bytes give the same answer");
  }
  // A request taken as whole is closed at once after its answer: it must
  // never be one whose client is still sending what the server refused.
  if (head.Whole) {
    for (const char* refusal : {"HTTP/1.0 413", "HTTP/1.0 414", "HTTP/1.0 431", "HTTP/1.0 501"})
      FUZZ_CHECK(out.rfind(refusal, 0) != 0, "no refused request is taken as whole");
  }
  const bool authorised = request.find(kCredentials) != std::string::npos;
  if (config.HttpAuth && !authorised) {
    FUZZ_CHECK(!handedOn, "nothing is handed on without the credentials");
    // A request whose body cannot be delimited is refused (501) before
    // anyone is asked for credentials: nothing of it is read or served.
    FUZZ_CHECK(out.empty() || out.rfind("HTTP/1.0 4", 0) == 0 || out.rfind("HTTP/1.0 501", 0) == 0,
               "without the credentials the answer is 401 or a refusal");
    FUZZ_CHECK(out.find("inside ") == std::string::npos && out.find("<html>index") == std::string::npos,
               "no file is served without the credentials");
  }
  return 0;
}
