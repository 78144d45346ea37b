#include "relay/http_get_thread.h"

#include "net/tls_thread_state.h"

namespace tarvex {

THttpGetListenerThread::THttpGetListenerThread(int32_t index, const TConfigData& config)
    : TWorkerThread("RECEIVER_" + std::to_string(index) + " HTTP GET"), FConfig(config) {}

void THttpGetListenerThread::Execute() {
  const TTlsThreadState tlsState;
  std::string body;
  {
    THttpSend http;
    http.AbortBy = &abort_;
    if (http.HttpMethod("GET", FConfig.HttpClient.HttpClientUrl) && !Terminated()) body.swap(http.Response());
  }
  if (Terminated() || body.empty()) return;
  const TIpData block{std::move(body), Now()};
  if (OnDataReceived) OnDataReceived(&block);
}

}  // namespace tarvex
