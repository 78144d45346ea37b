// A small HTTP(S) server on 127.0.0.1 for tests: it records every request
// and answers each with what the test's script says, one connection per
// request, each on a thread of its own (so slow answers overlap).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace tarvex::test {

struct THttpRequest {
  std::string Method;
  std::string Target;
  std::vector<std::string> HeaderLines;  // as received, in order
  std::string Body;
  // The value of the first header of that name (any case), "" when none.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct THttpAnswer {
  int Status = 200;
  std::string Body;
  int DelayMs = 0;  // how long to wait before answering
  int BodyDelayMs = 0;  // how long to wait between the head and the body
};

// Gives the answer to the index-th request (from 0).
using THttpScript = std::function<THttpAnswer(const THttpRequest& request, size_t index)>;

class THttpTestServer {
 public:
  // Serves plain HTTP, or HTTPS with the PEM certificate and key (and the
  // key's password) when given; without a script every request gets 200 and
  // an empty body. port 0: a free one.
  explicit THttpTestServer(THttpScript script = {}, const std::string& certFile = "",
                           const std::string& keyFile = "", const std::string& keyPassword = "", int port = 0);
  ~THttpTestServer();
  THttpTestServer(const THttpTestServer&) = delete;
  THttpTestServer& operator=(const THttpTestServer&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& path = "/") const;

  std::vector<THttpRequest> Requests();
  size_t RequestCount();
  bool WaitForRequests(size_t n, int timeoutMs = 10000);
  // The most requests that were being answered at one time.
  int MaxInFlight();
  // TLS handshakes that failed.
  int TlsFailures() const { return tlsFailures_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);
  // Waits up to ms unless the server stops; false when it stops.
  bool Delay(int ms);

  THttpScript script_;
  SSL_CTX* tls_ = nullptr;
  TFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tlsFailures_{0};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> handlers_;
  std::set<int> open_;  // connections being served
  std::vector<THttpRequest> requests_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
};

}  // namespace tarvex::test
