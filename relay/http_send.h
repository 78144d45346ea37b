// The blocking HTTP client of the relay: one object per request, on
// libcurl.
//
// A request completes when a response arrived, whatever its status; the
// status is there for whoever wants it. Only http and https URLs are
// fetched, redirections are not followed, and https verifies the server
// against the system's trust store (or the bundle that the standard
// CURL_CA_BUNDLE environment variable names). Every request is bounded in
// time, so that a silent server cannot hold its caller for ever.
//
// Threads: an object belongs to the thread that made it; any number of
// objects may run requests on different threads at once. Another thread
// ends a running request through the THttpAbort the object was given.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace tarvex {

// Ends the requests of the THttpSend objects that use it, at once: the one
// under way and every later one fail. Lives at least as long as they do.
class THttpAbort {
 public:
  // Any thread.
  void Abort();
  bool Aborted() const { return aborted_.load(); }

 private:
  friend class THttpSend;
  // The running request's wait, so that Abort can wake it; null between
  // requests. Returns false when aborted already.
  bool Enter(void* multi);
  void Leave();

  std::atomic<bool> aborted_{false};
  std::mutex mutex_;  // taken alone; guards multi_
  void* multi_ = nullptr;
};

class THttpSend {
 public:
  // Time limits of one request: reaching the server, and the whole exchange.
  static constexpr int kConnectTimeoutMs = 5000;
  static constexpr int kTotalTimeoutMs = 10000;
  // A response body beyond this fails the request instead of being kept.
  static constexpr size_t kMaxResponseBytes = 16 * 1024 * 1024;

  THttpSend();
  THttpSend(const THttpSend&) = delete;
  THttpSend& operator=(const THttpSend&) = delete;

  // Request settings; empty texts leave the library's own behaviour.
  std::string Document;              // request body (not sent with GET)
  std::vector<std::string> Headers;  // extra header lines, sent in this order
  std::string MimeType;              // content type of the body
  std::string UserAgent;
  std::string CaFile;                // trusted CA bundle; empty: the system's
  THttpAbort* AbortBy = nullptr;     // ends the request from another thread

  void SetTimeouts(int connectMs, int totalMs);

  // Runs one request; true when the exchange completed (any status). An
  // abort ends it at once as a failure.
  bool HttpMethod(const std::string& method, const std::string& url);

  // After HttpMethod: the status (0 when none arrived), the response body
  // and, on failure, what went wrong.
  int ResultCode() const { return resultCode_; }
  // The request failed because the response body passed kMaxResponseBytes.
  bool TooLarge() const { return tooLarge_; }
  // The request left for the server: its name resolved, its connection
  // (and TLS) came up. A failure after that is a server that had the
  // request and gave no answer in time; before it, the server was not
  // reached and has nothing.
  bool WentOut() const { return wentOut_; }
  // The request failed at the time limit of the whole exchange.
  bool TimedOut() const { return timedOut_; }
  std::string& Response() { return response_; }
  const std::string& ErrorText() const { return errorText_; }

  // The CA bundle named by CURL_CA_BUNDLE when the process started, or "".
  static const std::string& DefaultCaFile();

 private:
  // The options every request shares (URL, protocols, time limits, TLS).
  void SetCommonOptions(void* handle, const std::string& url, char* error) const;
  // Runs the transfer of handle until it ends or is aborted; a CURLcode.
  int Run(void* handle);

  int connectTimeoutMs_ = kConnectTimeoutMs;
  int totalTimeoutMs_ = kTotalTimeoutMs;
  int resultCode_ = 0;
  bool tooLarge_ = false;
  bool wentOut_ = false;
  bool timedOut_ = false;
  std::string response_;
  std::string errorText_;
};

// Splits text into its lines (ended by "\n", a trailing "\r" removed),
// leaving out empty ones.
std::vector<std::string> SplitHeaderLines(const std::string& text);

}  // namespace tarvex
