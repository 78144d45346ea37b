// A client of the IPC library for the end-to-end tests that play a program
// sending to the daemon's IPC server. Only for programs that link the
// library (test_app_*).
#pragma once

#include <cstdint>
#include <string>

#include "kestrin.h"

namespace tarvex::test {

// Started under id; freed with the object.
class TIpcClient {
 public:
  explicit TIpcClient(const std::string& id) {
    if (sIpcCreateClient(&handle_) == KESTRIN_OK) started_ = sIpcStartClient(handle_, id.c_str()) == KESTRIN_OK;
  }
  ~TIpcClient() {
    if (handle_) sIpcFreeClient(handle_);
  }
  TIpcClient(const TIpcClient&) = delete;
  TIpcClient& operator=(const TIpcClient&) = delete;
  bool Started() const { return started_; }
  bool Send(const std::string& block) {
    return sIpcSendBytesMsg(handle_, block.data(), static_cast<int32_t>(block.size())) == KESTRIN_OK;
  }

 private:
  void* handle_ = nullptr;
  bool started_ = false;
};

}  // namespace tarvex::test
