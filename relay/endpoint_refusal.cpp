#include "relay/endpoint_refusal.h"

#include "common/datadefs_common.h"

namespace tarvex {

void TEndpointRefusal::Refuse(const std::string& reason) {
  if (reason == reason_) return;
  reason_ = reason;
  AddLog(prefix_ + reason_ + "; stays closed", true);
}

void TEndpointRefusal::Opened() {
  if (reason_.empty()) return;
  reason_.clear();
  AddLog(prefix_ + kOpenedText, true);
}

}  // namespace tarvex
