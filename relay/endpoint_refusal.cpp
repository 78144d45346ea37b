/*
 * Logs a refused endpoint once per distinct reason, then one line when it opens; the stored reason
 * links both calls.
 */
#include "relay/endpoint_refusal.h"

#include "common/datadefs_common.h"

namespace tarvex {

bool TEndpointRefusal::Refuse(const std::string& reason, const std::vector<std::string>& known) {
  // The same reason again logs nothing, so a repeated check adds no line.
  if (reason == reason_) return false;
  reason_ = reason;
  for (const std::string& line : known) AddLog(line, true);
  AddLog(prefix_ + reason_ + "; stays closed", true);
  return true;
}

void TEndpointRefusal::Opened() {
  if (reason_.empty()) return;
  reason_.clear();
  AddLog(prefix_ + kOpenedText, true);
}

}  // namespace tarvex
