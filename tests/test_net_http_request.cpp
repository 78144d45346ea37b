// One HTTP request handled on an in-memory stream: the request line and
// header rules, the body of exactly Content-Length bytes and the forms of
// body that cannot be delimited, the answers byte for byte, files confined
// to HttpRoot, Basic authentication and the bounds. Every case runs with
// the input arriving whole and one byte at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "net/http_request.h"
#include "support/temp_dir.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

const std::string kIndex = "<p>index</p>";
const std::string kA = "alpha\r\n\x01\x02 bytes";
const std::string k404 = "<html><head><title>Error</title></head><body><h1>404 - not found</h1></body></html>\n";

struct TResult {
  std::string Output;  // the Date value replaced by <date>
  std::vector<std::string> Bodies;
  std::vector<std::string> Errors;  // lvError lines
  bool Ended = false;
};

struct TCase {
  const char* Name;
  std::string Request;
  std::string Answer;
  std::vector<std::string> Bodies;
  std::vector<std::string> Errors;
};

class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.WriteFile("index.html", kIndex);
    dir.WriteFile("a.txt", kA);
    dir.WriteFile("sub/b.txt", "bee");
    dir.WriteFile("q?x=1", "query file");
    std::filesystem::create_directories(dir.Path() + "/adir");
    config.HttpRoot = dir.Path();
    config.HttpDefUri = "index.html";
    config.HttpUploadAct = true;
  }

  TResult Serve(const std::string& request, size_t chunk) {
    TMemoryHttpStream stream(request, chunk);
    TResult r;
    THttpExchange ex(
        stream, config, limits,
        [&](const std::string& msg, TLogLevel level) {
          if (level == lvError) r.Errors.push_back(msg);
        },
        [&](const std::string& body) {
          r.Bodies.push_back(body);
          return true;
        });
    ex.Run();
    static const std::regex kDate("Date: [^\r]*\r\n");
    const std::string out = stream.Output();
    std::smatch m;
    if (std::regex_search(out, m, kDate)) {
      EXPECT_TRUE(std::regex_match(m.str(), std::regex("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [1-9][0-9]? "
                                                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                       "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r\n")))
          << m.str();
    }
    r.Output = std::regex_replace(out, kDate, "Date: <date>\r\n");
    return r;
  }

  // The same request whole and byte by byte must give the same result.
  TResult ServeBoth(const std::string& request) {
    TResult whole = Serve(request, 1 << 20);
    TResult bytewise = Serve(request, 1);
    EXPECT_EQ(whole.Output, bytewise.Output);
    EXPECT_EQ(whole.Bodies, bytewise.Bodies);
    EXPECT_EQ(whole.Errors, bytewise.Errors);
    return whole;
  }

  // Each case served whole and byte by byte gives its answer, bodies and
  // error lines.
  void CheckCases(const std::vector<TCase>& cases);

  TTempDir dir;
  THttpServerConfig config;
  THttpLimits limits;
};

std::string WithBody(const std::string& status, const std::string& body, bool contentType = true) {
  return "HTTP/1.0 " + status + "\r\n" + (contentType ? "Content-type: Text/Html\r\n" : "") +
         "Content-length: " + std::to_string(body.size()) + "\r\nConnection: close\r\nDate: <date>\r\n\r\n" + body;
}

void HttpRequestTest::CheckCases(const std::vector<TCase>& cases) {
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TResult r = ServeBoth(c.Request);
    EXPECT_EQ(r.Output, c.Answer);
    EXPECT_EQ(r.Bodies, c.Bodies);
    EXPECT_EQ(r.Errors, c.Errors);
  }
}

TEST_F(HttpRequestTest, RequestsAreAnsweredByteForByte) {
  const std::string ok = "HTTP/1.0 200\r\n\r\n";
  const std::string notFound = WithBody("404", k404, false);
  const std::vector<TCase> cases = {
      {"root gives the default document", "GET / HTTP/1.0\r\nHost: x\r\n\r\n", WithBody("200", kIndex), {}, {}},
      {"two blanks: the protocol is taken for the uri", "GET  HTTP/1.0\r\n\r\n", "HTTP/1.0 404\r\n" + k404, {},
       {}},
      {"file", "GET /a.txt HTTP/1.1\r\nAccept: */*\r\n\r\n", WithBody("200", kA), {}, {}},
      {"file in a subdirectory", "GET /sub/b.txt HTTP/1.0\r\n\r\n", WithBody("200", "bee"), {}, {}},
      {"no protocol: body right after the status line", "GET /a.txt\r\n", "HTTP/1.0 200\r\n" + kA, {}, {}},
      {"several blanks between words", "GET   /a.txt    HTTP/1.0   extra\r\n\r\n", WithBody("200", kA), {}, {}},
      {"missing file", "GET /nothing.html HTTP/1.0\r\n\r\n", notFound, {}, {}},
      {"directory", "GET /adir HTTP/1.0\r\n\r\n", notFound, {}, {}},
      {"query part names a file", "GET /q?x=1 HTTP/1.0\r\n\r\n", WithBody("200", "query file"), {}, {}},
      {"no percent decoding", "GET /a%2etxt HTTP/1.0\r\n\r\n", notFound, {}, {}},
      {"traversal to /etc/passwd", "GET /../etc/passwd HTTP/1.0\r\n\r\n", notFound, {}, {}},
      {"traversal inside the root", "GET /sub/../a.txt HTTP/1.0\r\n\r\n", notFound, {}, {}},
      {"traversal at the end", "GET /sub/.. HTTP/1.0\r\n\r\n", notFound, {}, {}},
      {"uri without slash", "GET a.txt HTTP/1.0\r\n\r\n", notFound, {}, {}},
      {"one word", "GET\r\n", "", {}, {}},
      {"one word, blanks after it", "GET   \r\n\r\n", "", {}, {}},
      {"empty line", "\r\n", "", {}, {}},
      {"wrong protocol", "GET / FTP/1.0\r\n\r\n", "", {}, {"protocol error: \"HTTP/\" not found"}},
      {"protocol in lower case", "GET / http/1.0\r\n\r\n", "", {}, {"protocol error: \"HTTP/\" not found"}},
      {"POST handed on", "POST /in HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", ok, {"hello"}, {}},
      {"POST with binary body", std::string("POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\n\r\n\0\xff", 42), ok,
       {std::string("\r\n\0\xff", 4)}, {}},
      {"POST without length", "POST / HTTP/1.0\r\n\r\nignored", ok, {}, {}},
      {"POST, zero length", "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", ok, {}, {}},
      {"POST without protocol reads no header", "POST /x\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.0 200\r\n", {},
       {}},
      {"PUT", "PUT /a.txt HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.0 504\r\n\r\n", {}, {}},
      {"HEAD", "HEAD / HTTP/1.0\r\n\r\n", "HTTP/1.0 504\r\n\r\n", {}, {}},
      {"get in lower case", "get / HTTP/1.0\r\n\r\n", "HTTP/1.0 504\r\n\r\n", {}, {}},
      {"body cut short", "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc", "", {},
       {"socket error: Connection reset by peer"}},
      {"headers cut short", "GET / HTTP/1.0\r\nHost: x\r\n", "", {}, {"socket error: Connection reset by peer"}},
      {"a bare LF ends no line", "GET / HTTP/1.0\n\n", "", {}, {"socket error: Connection reset by peer"}},
      {"connect and close", "", "", {}, {"socket error: Connection reset by peer"}},
  };
  CheckCases(cases);
}

// Every way of writing a length that HTTP allows delimits the body; a body
// that cannot be delimited is refused before any of it is read and never
// answered 200.
TEST_F(HttpRequestTest, BodiesAreDelimitedOrRefused) {
  const std::string ok = "HTTP/1.0 200\r\n\r\n";
  const std::string post = "POST /in HTTP/1.1\r\n";
  const std::vector<TCase> cases = {
      {"no blank after the colon", post + "Content-Length:7\r\n\r\nseven!!", ok, {"seven!!"}, {}},
      {"several blanks before the value", post + "Content-Length:   4\r\n\r\nfour", ok, {"four"}, {}},
      {"blanks and tabs after the value", post + "Content-Length: 4 \t \r\n\r\nfour", ok, {"four"}, {}},
      {"name in any case", post + "cONTENT-lENGTH: 3\r\n\r\nabc", ok, {"abc"}, {}},
      {"the same length twice", post + "Content-Length: 3\r\nContent-Length:3\r\n\r\nabc", ok, {"abc"}, {}},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.0 501\r\n\r\n",
       {}, {"Transfer-Encoding not implemented: chunked"}},
      {"any transfer coding", post + "transfer-encoding:gzip, chunked\r\n\r\n", "HTTP/1.0 501\r\n\r\n", {},
       {"Transfer-Encoding not implemented: gzip, chunked"}},
      {"transfer coding beside a length", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello",
       "HTTP/1.0 501\r\n\r\n", {}, {"Transfer-Encoding not implemented: chunked"}},
      {"transfer coding on a GET", "GET /a.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.0 501\r\n\r\n", {}, {"Transfer-Encoding not implemented: chunked"}},
      {"hex length", post + "Content-Length: $10\r\n\r\n", "HTTP/1.0 400\r\n\r\n", {},
       {"bad Content-Length: $10"}},
      {"negative length", post + "Content-Length: -3\r\n\r\nabc", "HTTP/1.0 400\r\n\r\n", {},
       {"bad Content-Length: -3"}},
      {"length with a plus", post + "Content-Length: +5\r\n\r\nhello", "HTTP/1.0 400\r\n\r\n", {},
       {"bad Content-Length: +5"}},
      {"empty length", post + "Content-Length:\r\n\r\n", "HTTP/1.0 400\r\n\r\n", {}, {"bad Content-Length: "}},
      {"two numbers", post + "Content-Length: 1 2\r\n\r\nab", "HTTP/1.0 400\r\n\r\n", {},
       {"bad Content-Length: 1 2"}},
      {"blank before the colon", post + "Content-Length : 3\r\n\r\nabc", "HTTP/1.0 400\r\n\r\n", {},
       {"bad Content-Length: 3"}},
      {"two different lengths", post + "Content-Length: 2\r\nCONTENT-LENGTH: 4\r\n\r\nabcd",
       "HTTP/1.0 400\r\n\r\n", {}, {"Content-Length twice: 2 and 4"}},
      {"a length folded into the line before", post + "X: a\r\n Content-Length: 4\r\n\r\nabcd",
       "HTTP/1.0 400\r\n\r\n", {}, {"folded header line"}},
      {"a folded line after the length", post + "Content-Length: 4\r\nX: a\r\n\tb\r\n\r\nabcd",
       "HTTP/1.0 400\r\n\r\n", {}, {"folded header line"}},
  };
  CheckCases(cases);
}

TEST_F(HttpRequestTest, PostIsAnsweredAlikeWithUploadOff) {
  config.HttpUploadAct = false;
  const TResult r = ServeBoth("POST /in HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(r.Output, "HTTP/1.0 200\r\n\r\n");
  EXPECT_TRUE(r.Bodies.empty());
  // A body that cannot be delimited is refused all the same.
  EXPECT_EQ(ServeBoth("POST /in HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n").Output, "HTTP/1.0 501\r\n\r\n");
  EXPECT_EQ(ServeBoth("POST /in HTTP/1.1\r\nContent-Length: -1\r\n\r\n").Output, "HTTP/1.0 400\r\n\r\n");
}

TEST_F(HttpRequestTest, InformationPageOnlyWithoutRootAndDefaultDocument) {
  config.HttpRoot.clear();
  config.HttpDefUri.clear();
  const std::string page =
      "<html>\n<head></head>\n<body>\nRequest Uri: /\n<br>\nBrimholt Web-Server\nNo client certificate "
      "received\n</body>\n</html>\n";
  EXPECT_EQ(ServeBoth("GET / HTTP/1.0\r\n\r\n").Output, WithBody("200", page));
  EXPECT_EQ(ServeBoth("GET\t/\r\n").Output, "");  // a tab is no blank: one word
  // Without a root, every other GET is not found, however harmless.
  EXPECT_EQ(ServeBoth("GET /a.txt HTTP/1.0\r\n\r\n").Output, WithBody("404", k404, false));
  EXPECT_EQ(ServeBoth("GET " + dir.Path() + "/a.txt HTTP/1.0\r\n\r\n").Output, WithBody("404", k404, false));
  config.HttpDefUri = "index.html";  // "/" becomes "/index.html": no root, so not found
  EXPECT_EQ(ServeBoth("GET / HTTP/1.0\r\n\r\n").Output, WithBody("404", k404, false));
}

TEST_F(HttpRequestTest, BasicAuthentication) {
  config.HttpAuth = true;
  config.HttpUser = "relay";
  config.HttpPw = "pa:ss w";
  const std::string challenge = "HTTP/1.0 401\r\nWWW-Authenticate: Basic realm=\"Tarvex\"\r\n\r\n";
  const std::string good = "cmVsYXk6cGE6c3Mgdw==";  // relay:pa:ss w
  const std::string post = "POST / HTTP/1.0\r\nContent-Length: 2\r\n";
  struct TAuthCase {
    const char* Name;
    std::string Request;
    std::string Answer;
    size_t Bodies;
  };
  const std::vector<TAuthCase> cases = {
      {"no credentials", post + "\r\nhi", challenge, 0},
      {"good login", post + "Authorization: Basic " + good + "\r\n\r\nhi", "HTTP/1.0 200\r\n\r\n", 1},
      {"name and scheme in any case", post + "authorization: bAsIc " + good + "\r\n\r\nhi", "HTTP/1.0 200\r\n\r\n", 1},
      {"one good line among others", post + "Authorization: Basic eDp5\r\nAuthorization: Basic " + good +
                                         "\r\n\r\nhi",
       "HTTP/1.0 200\r\n\r\n", 1},
      {"wrong password", post + "Authorization: Basic cmVsYXk6cGE6c3M=\r\n\r\nhi", challenge, 0},
      {"wrong user", post + "Authorization: Basic UmVsYXk6cGE6c3Mgdw==\r\n\r\nhi", challenge, 0},
      {"password with more after it", post + "Authorization: Basic cmVsYXk6cGE6c3MgdyE=\r\n\r\nhi", challenge, 0},
      {"other scheme", post + "Authorization: Bearer " + good + "\r\n\r\nhi", challenge, 0},
      {"not base64", post + "Authorization: Basic !!!!\r\n\r\nhi", challenge, 0},
      // The same bytes, but with spare bits set: only one spelling passes.
      {"credentials not in their canonical base64", post + "Authorization: Basic cmVsYXk6cGE6c3Mgdx==\r\n\r\nhi",
       challenge, 0},
      {"GET of a file without login reads no file", "GET /a.txt HTTP/1.0\r\n\r\n", challenge, 0},
      {"no protocol: no header line", "GET /a.txt\r\n", "HTTP/1.0 401\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TResult r = ServeBoth(c.Request);
    EXPECT_EQ(r.Output, c.Answer);
    EXPECT_EQ(r.Bodies.size(), c.Bodies);
    EXPECT_TRUE(r.Errors.empty());
  }
  EXPECT_EQ(ServeBoth("GET /a.txt HTTP/1.0\r\nAuthorization: Basic " + good + "\r\n\r\n").Output,
            WithBody("200", kA));
}

TEST_F(HttpRequestTest, FilesAreSentInPiecesWithTheSameBytes) {
  limits.FilePieceSize = 3;
  EXPECT_EQ(ServeBoth("GET /a.txt HTTP/1.0\r\n\r\n").Output, WithBody("200", kA));
  EXPECT_EQ(ServeBoth("GET /a.txt\r\n").Output, "HTTP/1.0 200\r\n" + kA);
}

TEST_F(HttpRequestTest, BoundsRefuseBeforeReading) {
  const std::string big = "POST / HTTP/1.0\r\nContent-Length: 4194305\r\n\r\n";
  TResult r = ServeBoth(big + "some");
  EXPECT_EQ(r.Output, "HTTP/1.0 413\r\n\r\n");
  EXPECT_EQ(r.Errors, std::vector<std::string>{"request body too large: 4194305"});
  EXPECT_TRUE(r.Bodies.empty());
  // Exactly the bound is read.
  const std::string full(limits.MaxBody, 'b');
  r = Serve("POST / HTTP/1.0\r\nContent-Length: " + std::to_string(full.size()) + "\r\n\r\n" + full, 1 << 16);
  EXPECT_EQ(r.Output, "HTTP/1.0 200\r\n\r\n");
  ASSERT_EQ(r.Bodies.size(), 1u);
  EXPECT_EQ(r.Bodies[0].size(), full.size());
  // Beyond the parser's range is still a number, and too large; the line
  // names it as the client sent it.
  r = ServeBoth("POST / HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n");
  EXPECT_EQ(r.Output, "HTTP/1.0 413\r\n\r\n");
  EXPECT_EQ(r.Errors, std::vector<std::string>{"request body too large: 99999999999999999999999"});

  limits.MaxLine = 64;
  limits.MaxHeaderLines = 3;
  const std::string line64 = "GET /" + std::string(50, 'x') + " HTTP/1.0";
  ASSERT_EQ(line64.size(), 64u);
  EXPECT_EQ(ServeBoth(line64 + "\r\n\r\n").Output, WithBody("404", k404, false));
  r = ServeBoth("GET /" + std::string(51, 'x') + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.Output, "HTTP/1.0 414\r\n\r\n");
  EXPECT_EQ(r.Errors, std::vector<std::string>{"request line too long"});
  r = ServeBoth(std::string(100, 'x'));  // no line end at all
  EXPECT_EQ(r.Output, "HTTP/1.0 414\r\n\r\n");
  r = ServeBoth("GET /a.txt HTTP/1.0\r\nX: " + std::string(62, 'h') + "\r\n\r\n");
  EXPECT_EQ(r.Output, "HTTP/1.0 431\r\n\r\n");
  EXPECT_EQ(r.Errors, std::vector<std::string>{"header line too long"});
  EXPECT_EQ(ServeBoth("GET /a.txt HTTP/1.0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n").Output, WithBody("200", kA));
  r = ServeBoth("GET /a.txt HTTP/1.0\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n");
  EXPECT_EQ(r.Output, "HTTP/1.0 431\r\n\r\n");
  EXPECT_EQ(r.Errors, std::vector<std::string>{"too many header lines"});
}

TEST(HttpContentLength, ParsedAsAPlainDecimalNumberBetweenBlanks) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"Content-Length: 12", 12},      {"content-length: 0", 0},          {"Content-Length:12", 12},
      {"Content-Length: 12 ", 12},     {"Content-Length:\t 12\t", 12},    {"Content-Length: 007", 7},
      {"Content-Length: $10", -1},     {"Content-Length: -3", -1},        {"Content-Length: +5", -1},
      {"Content-Length: 1e3", -1},     {"Content-Length: ", -1},          {"Content-Length: 0x10", -1},
      {"Content-Length: 2147483648", 2147483648}, {"Content-Length: 99999999999999999999999", INT64_MAX},
  };
  for (const auto& [line, value] : cases) EXPECT_EQ(ParseContentLength(line), value) << line;
}

// Whether the daemon may hand a connection to a handler: the handler
// must then read the request header without waiting for more.
TEST(HttpHeaderArrived, OnlyWhenTheHandlerNeedsNoMore) {
  THttpLimits limits;
  limits.MaxLine = 16;
  limits.MaxHeaderLines = 2;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"GET /a HTTP/1.0", false},
      {"GET /a HTTP/1.0\r", false},
      {"GET /a HTTP/1.0\r\n", false},
      {"GET /a HTTP/1.0\r\nHost: x\r\n", false},
      {"GET /a HTTP/1.0\r\nHost: x\r\n\r", false},
      {"GET /a HTTP/1.0\r\nHost: x\n\n", false},  // a bare LF ends no line
      {"GET /a HTTP/1.0\r\n\r\n", true},
      {"POST /a HTTP/1.0\r\nHost: x\r\n\r\nbody", true},
      {"GET /a.txt\r\n", true},       // no protocol: no header lines follow
      {"GET\r\n", true},              // one word: nothing follows
      {"\r\n", true},                 // empty request line
      {"GET / FTP/1.0\r\n", true},    // refused at once
      {"GET /" + std::string(12, 'a'), false},
      {"GET /" + std::string(13, 'a'), true},  // longer than a line may be: 414
      {"GET /a HTTP/1.0\r\nX: " + std::string(14, 'a'), false},
      {"GET /a HTTP/1.0\r\nX: " + std::string(15, 'a'), true},  // 431
      {"GET /a HTTP/1.0\r\nX: " + std::string(20, 'a') + "\r\n", true},
      {"GET /a HTTP/1.0\r\nA: 1\r\nB: 2\r\n", false},
      {"GET /a HTTP/1.0\r\nA: 1\r\nB: 2\r\nC", false},
      {"GET /a HTTP/1.0\r\nA: 1\r\nB: 2\r\nC: 3\r\n", true},  // too many lines: 431
  };
  for (const auto& [bytes, arrived] : cases) EXPECT_EQ(HttpHeaderArrived(bytes, limits), arrived) << bytes;
}

}  // namespace
