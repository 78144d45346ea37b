// What a request is answered with: a POST handed on (or refused for lack
// of room), the information page, a file under HttpRoot sent in pieces, or
// the 404 page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "common/unique_fd.h"
#include "net/http_request.h"

namespace tarvex {
namespace {

const char kContentTypeLine[] = "Content-type: Text/Html";
const char kRetryAfterLine[] = "Retry-After: 1";
const char kNotFoundPage[] = "<html><head><title>Error</title></head><body><h1>404 - not found</h1></body></html>\n";

std::string InfoPage(const std::string& path, const std::string& peerName) {
  const std::string certLine =
      peerName.empty() ? "No client certificate received" : "Client certificate received from " + peerName;
  return "<html>\n<head></head>\n<body>\nRequest Uri: " + path + "\n<br>\nBrimholt Web-Server\n" + certLine +
         "\n</body>\n</html>\n";
}

}  // namespace

std::string HttpDateNow() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  const long off = t.tm_gmtoff / 60;
  const long absOff = off < 0 ? -off : off;
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[t.tm_wday], t.tm_mday,
           kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, off < 0 ? '-' : '+', absOff / 60,
           absOff % 60);
  return buf;
}

std::string HttpUnavailableAnswer(bool withHeaders) {
  return std::string("HTTP/1.0 503\r\n") + (withHeaders ? std::string(kRetryAfterLine) + "\r\n\r\n" : "");
}

int32_t THttpExchange::ServeHttpRequest(const std::string& method, const std::string& path) {
  if (method == "POST") {
    Trace("POST inputdata_size: " + std::to_string(ReqBody.size()), lvInfo);
    if (config_.HttpUploadAct && !ReqBody.empty() && data_ && !data_(ReqBody)) {
      // Not taken: the client may send it again in a moment.
      ReqHeaders.push_back(kRetryAfterLine);
      return 503;
    }
    return 200;
  }
  if (method != "GET") return 504;
  if (path == "/") {
    ReqHeaders.push_back(kContentTypeLine);
    RespBody = InfoPage(path, stream_.PeerName());
    Trace("output data: " + RespBody);
    return 200;
  }
  if (InsideRoot(path) && OpenFile(path)) {
    ReqHeaders.push_back(kContentTypeLine);
    Trace("output data load from uri: " + path);
    return 200;
  }
  RespBody = kNotFoundPage;
  Trace("output data: " + RespBody);
  return 404;
}

// The request URI (path after HttpRoot) starts with "/" and has no ".."
// segment; the file system is not asked before this holds.
bool THttpExchange::InsideRoot(const std::string& path) const {
  if (config_.HttpRoot.empty()) return false;
  const std::string_view uri = std::string_view(path).substr(config_.HttpRoot.size());
  if (uri.empty() || uri[0] != '/' || uri.find('\0') != std::string_view::npos) return false;
  size_t start = 1;
  for (;;) {
    const size_t end = uri.find('/', start);
    if (uri.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Opens an existing regular file (links followed) as RespFile; false when
// there is none. One that exists but cannot be opened throws.
bool THttpExchange::OpenFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  TFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.Valid()) throw std::runtime_error("file not readable");
  // Swapped for something else since the look: not served.
  if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error("file not readable");
  RespBody.clear();
  RespFile = std::move(file);
  RespFileSize = st.st_size;
  return true;
}

// The file's bytes as its size was when opened, one piece at a time, so an
// answer holds one piece in memory whatever the file's size. A file that
// shrinks or cannot be read meanwhile ends the answer short; the client
// sees fewer bytes than announced.
void THttpExchange::SendFile() {
  std::string piece(std::max<size_t>(limits_.FilePieceSize, 1), '\0');
  int64_t left = RespFileSize;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(piece.size())));
    const ssize_t n = ::read(RespFile.Get(), piece.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (stream_.Send(piece.data(), static_cast<size_t>(n)) != 0) break;  // a failure here goes unnoticed
    left -= n;
  }
  RespFile.Reset();
  Trace("output data len: " + std::to_string(RespFileSize - left), lvInfo);
}

}  // namespace tarvex
