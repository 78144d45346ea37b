#include "relay/port_endpoint.h"

namespace tarvex {

bool TPortEndpoint::Open() {
  if (closed_) return false;
  if (IsOpen()) {
    if (!worker_.Running()) StartWorker();
    return false;
  }
  OpenPort();
  if (IsOpen()) StartWorker();
  return true;
}

void TPortEndpoint::PortOpened() {
  if (!closed_ && IsOpen()) StartWorker();
}

void TPortEndpoint::StartWorker() {
  if (const auto& makeWorker = Context().MakeWorker) worker_.Replace(makeWorker(WeakSelf()));
}

void TPortEndpoint::Close() {
  closed_ = true;
  worker_.Stop();
}

}  // namespace tarvex
