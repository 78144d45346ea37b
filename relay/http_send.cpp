#include "relay/http_send.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tarvex {
namespace {

// libcurl's process-wide set-up, once, before the first handle. It is never
// undone: detached request threads may still run while the process ends.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TMultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct TEasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct TListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using TMulti = std::unique_ptr<CURLM, TMultiFree>;
using TEasy = std::unique_ptr<CURL, TEasyFree>;
using TList = std::unique_ptr<curl_slist, TListFree>;

struct TSink {
  std::string* body;
  bool* tooLarge;
  CURL* handle;
  bool sized = false;
};

// The body's room is set aside once, from the length the answer declares,
// so that it does not grow by copies; never more than the bound, whatever
// it declares (the bytes beyond the bound fail the request).
void SetAsideDeclared(TSink& sink) {
  sink.sized = true;
  curl_off_t declared = -1;
  if (curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK || declared <= 0)
    return;
  sink.body->reserve(static_cast<size_t>(std::min<curl_off_t>(declared, THttpSend::kMaxResponseBytes)));
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<TSink*>(user);
  const size_t n = size * count;
  if (!sink->sized) SetAsideDeclared(*sink);
  // Returning less than offered makes libcurl fail the request.
  if (sink->body->size() + n > THttpSend::kMaxResponseBytes) {
    *sink->tooLarge = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

bool Append(TList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  list.release();
  list.reset(grown);
  return true;
}

// Runs the transfer of c on the multi handle m until it ends or abort is
// set (a wake from Abort ends the wait at once).
CURLcode Perform(CURLM* m, CURL* c, const THttpAbort* abort) {
  if (curl_multi_add_handle(m, c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  int running = 1;
  while (!(abort && abort->Aborted())) {
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(m, &left);
      rc = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_RECV_ERROR;
      break;
    }
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(m, c);
  return rc;
}

// Whether the request of c, which ended with rc, left for the server: not
// when the name, the connection or TLS failed, nor when the transfer never
// got past them (its pre-transfer time is 0).
bool LeftForServer(CURL* c, CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return false;
    default:
      break;
  }
  curl_off_t pretransferUs = 0;
  return curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs) == CURLE_OK && pretransferUs > 0;
}

}  // namespace

void THttpAbort::Abort() {
  aborted_.store(true);
  std::lock_guard<std::mutex> g(mutex_);
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool THttpAbort::Enter(void* multi) {
  std::lock_guard<std::mutex> g(mutex_);
  multi_ = multi;
  return !aborted_.load();
}

void THttpAbort::Leave() {
  std::lock_guard<std::mutex> g(mutex_);
  multi_ = nullptr;
}

THttpSend::THttpSend() : CaFile(DefaultCaFile()) { GlobalInit(); }

const std::string& THttpSend::DefaultCaFile() {
  static const std::string file = [] {
    const char* env = std::getenv("CURL_CA_BUNDLE");
    return std::string(env ? env : "");
  }();
  return file;
}

void THttpSend::SetTimeouts(int connectMs, int totalMs) {
  connectTimeoutMs_ = connectMs;
  totalTimeoutMs_ = totalMs;
}

void THttpSend::SetCommonOptions(void* handle, const std::string& url, char* error) const {
  CURL* c = static_cast<CURL*>(handle);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // signals would hit other threads
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs_));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(totalTimeoutMs_));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!CaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, CaFile.c_str());
}

int THttpSend::Run(void* handle) {
  TMulti m(curl_multi_init());
  if (!m) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  if (!AbortBy || AbortBy->Enter(m.get())) {
    rc = Perform(m.get(), static_cast<CURL*>(handle), AbortBy);
    if (AbortBy) AbortBy->Leave();
  }
  return rc;
}

bool THttpSend::HttpMethod(const std::string& method, const std::string& url) {
  resultCode_ = 0;
  tooLarge_ = false;
  wentOut_ = false;
  timedOut_ = false;
  response_.clear();
  errorText_.clear();
  TEasy h(curl_easy_init());
  if (!h) {
    errorText_ = "no HTTP client handle";
    return false;
  }
  CURL* c = h.get();
  char error[CURL_ERROR_SIZE] = "";
  TSink sink{&response_, &tooLarge_, c};
  TList headers;
  bool ok = true;
  // Header lines the caller gave, in their order, then the content type.
  for (const auto& line : Headers) ok = ok && Append(headers, line);
  if (!MimeType.empty()) ok = ok && Append(headers, "Content-Type: " + MimeType);
  // No "Expect: 100-continue" round trip: many small servers never answer it.
  ok = ok && Append(headers, "Expect:");
  if (!ok) {
    errorText_ = "out of memory";
    return false;
  }

  SetCommonOptions(c, url, error);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (!UserAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, UserAgent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Document.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, Document.data());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const auto rc = static_cast<CURLcode>(Run(c));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resultCode_ = static_cast<int>(status);
  wentOut_ = LeftForServer(c, rc);
  timedOut_ = rc == CURLE_OPERATION_TIMEDOUT;
  if (rc != CURLE_OK) {
    errorText_ = tooLarge_ ? "response larger than " + std::to_string(kMaxResponseBytes / (1024 * 1024)) + " MiB"
                 : error[0] ? error
                            : curl_easy_strerror(rc);
    response_.clear();
    return false;
  }
  return true;
}

std::vector<std::string> SplitHeaderLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace tarvex
