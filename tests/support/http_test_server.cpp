/*
 * Serves one HTTP request per accepted connection. An accept thread checks the listener every 100
 * ms and starts one handler thread per connection. Each handler does the TLS handshake when
 * configured, parses one request, records it, asks the script for the answer and writes it after
 * the scripted delays, then closes the connection. mutex_ guards the recorded requests, the open
 * sockets, the handler threads and the in-flight counts, and cv_ only cuts delays short on stop.
 * Destruction stops accepting, shuts the open sockets down and joins every handler.
 */
#include "support/http_test_server.h"

#include <openssl/err.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "support/loopback.h"
#include "support/wait.h"

namespace tarvex::test {
namespace {

// A head still lacking its empty line past this size makes the request fail; the check runs before
// each read, so up to one more read may arrive first.
constexpr size_t kMaxHead = 64 * 1024;

// One accepted connection, plain or TLS.
class TStream {
 public:
  // TStream does not own fd; Serve's TFd closes it after SSL_shutdown here has sent its close
  // notice.
  TStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~TStream() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  int Read(char* buf, int n) { return ssl_ ? SSL_read(ssl_, buf, n) : static_cast<int>(recv(fd_, buf, n, 0)); }
  bool Write(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const int left = static_cast<int>(data.size() - done);
      const int n = ssl_ ? SSL_write(ssl_, data.data() + done, left)
                         : static_cast<int>(send(fd_, data.data() + done, left, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Reads one request: head up to the empty line, then Content-Length bytes.
bool ReadRequest(TStream& s, THttpRequest& r) {
  std::string data;
  char buf[16384];
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return false;
    const int n = s.Read(buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  const std::string head = data.substr(0, headEnd);
  // Bytes read past the empty line already belong to the body.
  std::string body = data.substr(headEnd + 4);
  // pos sits on the "\r\n" before each header: the head "GET / HTTP/1.1\r\nHost: x\r\nA: b" gives
  // the request line "GET / HTTP/1.1" and the headers "Host: x" and "A: b".
  size_t pos = head.find("\r\n");
  const std::string requestLine = head.substr(0, pos);
  const size_t sp1 = requestLine.find(' ');
  const size_t sp2 = requestLine.find(' ', sp1 + 1);
  // The request line needs two spaces, separating method, target and version.
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  r.Method = requestLine.substr(0, sp1);
  r.Target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  while (pos != std::string::npos) {
    const size_t next = head.find("\r\n", pos + 2);
    r.HeaderLines.push_back(head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2));
    pos = next;
  }
  const std::string length = r.Header("Content-Length");
  const size_t want = length.empty() ? 0 : std::stoul(length);
  while (body.size() < want) {
    const int n = s.Read(buf, sizeof buf);
    if (n <= 0) return false;
    body.append(buf, static_cast<size_t>(n));
  }
  // Bytes beyond Content-Length are dropped, because only one request is read per connection.
  r.Body = body.substr(0, want);
  return true;
}

}  // namespace

std::string THttpRequest::Header(const std::string& name) const {
  const std::string want = Lower(name) + ":";
  for (const auto& line : HeaderLines) {
    // The header name matches in any case as a prefix "name:"; the spaces after the colon are
    // skipped, so "content-length:  12" gives "12".
    if (Lower(line.substr(0, want.size())) != want) continue;
    const size_t v = line.find_first_not_of(' ', want.size());
    return v == std::string::npos ? "" : line.substr(v);
  }
  return "";
}

bool THttpRequest::HasHeader(const std::string& name) const {
  const std::string want = Lower(name) + ":";
  for (const auto& line : HeaderLines)
    if (Lower(line.substr(0, want.size())) == want) return true;
  return false;
}

THttpTestServer::THttpTestServer(THttpScript script, const std::string& certFile, const std::string& keyFile,
                                 const std::string& keyPassword, int port)
    : script_(std::move(script)) {
  if (!certFile.empty()) {
    tls_ = SSL_CTX_new(TLS_server_method());
    // OpenSSL's own password callback reads the password from the user data
    // while the key loads.
    if (tls_) SSL_CTX_set_default_passwd_cb_userdata(tls_, const_cast<char*>(keyPassword.c_str()));
    if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (tls_) SSL_CTX_free(tls_);
      throw std::runtime_error("test HTTP server: TLS set-up failed");
    }
    SSL_CTX_set_default_passwd_cb_userdata(tls_, nullptr);
  }
  listener_ = TcpListener(port);
  if (!listener_.Valid()) throw std::runtime_error("test HTTP server: no listening socket");
  // With port 0 the system picks the port, so the actual port is read back from the socket.
  port_ = LocalPort(listener_.Get());
  // The thread starts last, once every member it uses has been set.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

THttpTestServer::~THttpTestServer() {
  // stop_ ends AcceptLoop within its 100 ms check, and the notify cuts any running Delay short.
  stop_ = true;
  cv_.notify_all();
  acceptThread_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Unblock every handler still reading or writing.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
    // The threads are swapped out so they are joined without holding mutex_, which handlers need
    // to finish; the accept thread is already joined, so no new ones appear.
    handlers.swap(handlers_);
  }
  for (auto& t : handlers) t.join();
  // The context is freed only after every handler that used SSL objects from it has ended.
  if (tls_) SSL_CTX_free(tls_);
}

std::string THttpTestServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void THttpTestServer::AcceptLoop() {
  while (!stop_) {
    if (!WaitReadable(listener_.Get(), 100)) continue;
    const int fd = accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(mutex_);
    // The fd enters open_ before its thread starts, so the destructor can always shut it down.
    open_.insert(fd);
    handlers_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool THttpTestServer::Delay(int ms) {
  std::unique_lock<std::mutex> lk(mutex_);
  // The predicate is checked first, so Delay(0) returns true at once unless the server is
  // stopping.
  return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void THttpTestServer::Serve(int fd) {
  TFd owned(fd);
  // A client that stalls must not hold the test for ever.
  timeval tv{10, 0};
  // With these time-outs, a recv or send that is stuck fails after 10 s.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    // A failed handshake is counted and the connection is closed without reading; ERR_clear_error
    // empties this thread's OpenSSL error queue.
    if (SSL_accept(ssl) != 1) {
      ++tlsFailures_;
      SSL_free(ssl);
      ssl = nullptr;
      ERR_clear_error();
    }
  }
  if (!tls_ || ssl) {
    TStream stream(fd, ssl);
    THttpRequest request;
    if (ReadRequest(stream, request)) {
      size_t index;
      {
        std::lock_guard<std::mutex> g(mutex_);
        // The index follows the order in which requests finished arriving, not the order of
        // acceptance; inFlight_ counts from recording until the answer is written.
        index = requests_.size();
        requests_.push_back(request);
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      }
      const THttpAnswer a = script_ ? script_(request, index) : THttpAnswer{};
      // Every answer has the reason text "Scripted" and closes the connection, so the client reads
      // the body to its Content-Length.
      const std::string head = "HTTP/1.1 " + std::to_string(a.Status) + " Scripted\r\nContent-Type: text/plain\r\n" +
                               "Content-Length: " + std::to_string(a.Body.size()) + "\r\nConnection: close\r\n\r\n";
      // If the server stops during either delay, the rest of the answer is not sent; with
      // BodyDelayMs 0 the head and body go out in one Write.
      if (Delay(a.DelayMs)) {
        if (a.BodyDelayMs == 0)
          stream.Write(head + a.Body);
        else if (stream.Write(head) && Delay(a.BodyDelayMs))
          stream.Write(a.Body);
      }
      std::lock_guard<std::mutex> g(mutex_);
      --inFlight_;
    }
  }
  std::lock_guard<std::mutex> g(mutex_);
  // g is released before owned, so the fd leaves open_ before it is closed, and the destructor
  // never shuts down a number the system has reused.
  open_.erase(fd);
}

std::vector<THttpRequest> THttpTestServer::Requests() {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_;
}

size_t THttpTestServer::RequestCount() {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_.size();
}

bool THttpTestServer::WaitForRequests(size_t n, int timeoutMs) {
  return WaitUntil([&] { return RequestCount() >= n; }, timeoutMs);
}

int THttpTestServer::MaxInFlight() {
  std::lock_guard<std::mutex> g(mutex_);
  return maxInFlight_;
}

}  // namespace tarvex::test
