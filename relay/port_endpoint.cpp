#include "relay/port_endpoint.h"

namespace tarvex {

bool TPortEndpoint::Open() {
  if (closed_) return false;
  if (IsOpen()) {
    if (!worker_.Running()) StartWorker();
    return false;
  }
  workerStarted_ = false;
  OpenPort();
  if (IsOpen()) StartWorker();
  return true;
}

void TPortEndpoint::PortOpened() {
  // The check may have found the port open first and started its worker.
  if (!closed_ && IsOpen() && !workerStarted_) StartWorker();
}

void TPortEndpoint::StartWorker() {
  workerStarted_ = true;
  if (const auto& makeWorker = Context().MakeWorker) worker_.Replace(makeWorker(WeakSelf()));
}

void TPortEndpoint::Close() {
  closed_ = true;
  worker_.Stop();
}

}  // namespace tarvex
