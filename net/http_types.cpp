/*
 * Forwards error lines as new log entries and derives a body's deadline.
 */
#include "net/http_types.h"

namespace tarvex {

void NotifyHttpLog(const TOnLogNotify& onLog, TWorkerThread* sender, const std::string& msg, TLogLevel level) {
  if (level != lvError || !onLog) return;
  auto entry = std::make_unique<TLogListEntry>();
  entry->Msg = msg;
  entry->Level = lvError;
  entry->Flag = true;
  entry->Time = Now();
  onLog(sender, std::move(entry));
}

int64_t THttpLimits::BodyDeadlineMs(int64_t admittedMs, int64_t received) const {
  const int64_t rate = MinBodyRate > 0 ? MinBodyRate : 1;
  // Admitted at 0 with 120000 and 2048 bytes at 1024: 0 + 120000 + 2000 = 122000.
  return admittedMs + HeaderDeadlineMs + received * 1000 / rate;
}

}  // namespace tarvex
