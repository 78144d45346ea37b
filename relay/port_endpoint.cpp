#include "relay/port_endpoint.h"

namespace tarvex {

bool TPortEndpoint::Open() {
  if (closed_) return false;
  if (IsOpen()) {
    if (!worker_.Running()) StartWorker();
    return false;
  }
  opened_ = false;
  OpenPort();
  if (IsOpen()) Opened();
  return true;
}

void TPortEndpoint::PortOpened() {
  // Open may have found the port open already and told it.
  if (!closed_ && IsOpen() && !opened_) Opened();
}

void TPortEndpoint::Opened() {
  opened_ = true;
  if (Context().OnOpened) Context().OnOpened();
  StartWorker();
}

void TPortEndpoint::StartWorker() {
  // One worker at most: a replaced one could still be in its pass.
  if (worker_.Running()) return;
  if (const auto& makeWorker = Context().MakeWorker) worker_.Replace(makeWorker(WeakSelf()));
}

void TPortEndpoint::Close() {
  closed_ = true;
  worker_.Stop();
}

}  // namespace tarvex
