#include "relay/http_get_thread.h"

#include "net/tls_thread_state.h"

namespace tarvex {

THttpGetListenerThread::THttpGetListenerThread(int32_t index, const TConfigData& config)
    : TWorkerThread("RECEIVER_" + std::to_string(index) + " HTTP GET"),
      FConfig(config),
      prefix_("RECEIVER_" + std::to_string(index) + ": ") {}

void THttpGetListenerThread::Execute() {
  const TTlsThreadState tlsState;
  std::string body;
  bool answered = false;
  {
    THttpSend http;
    http.AbortBy = &abort_;
    const bool fetched = http.HttpMethod("GET", FConfig.HttpClient.HttpClientUrl);
    answered = fetched || http.ResultCode() != 0;
    if (fetched && !Terminated()) body.swap(http.Response());
    // An unreachable server stays silent; an answer the relay will not
    // hold is told, or nobody would know why nothing is relayed.
    if (fetched && OversizeTold) OversizeTold->store(false);
    if (http.TooLarge() && !Terminated() && !(OversizeTold && OversizeTold->exchange(true)))
      AddLog(prefix_ + "HTTP GET answer larger than " +
                 std::to_string(THttpSend::kMaxResponseBytes / (1024 * 1024)) + " MiB, not relayed",
             true);
  }
  if (Terminated()) {
    // An unreachable or silent server stays as silent as ever.
    if (answered && OnCutShort) OnCutShort();
    return;
  }
  if (body.empty()) return;
  TIpData block{std::move(body), Now()};
  if (OnDataReceived) OnDataReceived(&block);
}

}  // namespace tarvex
