#include "relay/port_endpoint.h"

namespace tarvex {

bool TPortEndpoint::Open() {
  if (closed_) return false;
  const auto& makeWorker = Context().MakeWorker;
  if (IsOpen()) {
    if (!worker_.Running() && makeWorker) worker_.Replace(makeWorker(WeakSelf()));
    return false;
  }
  OpenPort();
  if (IsOpen() && makeWorker) worker_.Replace(makeWorker(WeakSelf()));
  return true;
}

void TPortEndpoint::Close() {
  closed_ = true;
  worker_.Stop();
}

}  // namespace tarvex
