// The base of the endpoint kinds that are a port (UDP/TCP connection, serial
// port): the port opens and closes by itself, and while it is open the role's
// worker (write-back or send thread) serves it.
#pragma once

#include "common/worker_thread.h"
#include "relay/endpoint.h"

namespace tarvex {

class TPortEndpoint : public TDeliveringEndpoint {
 public:
  using TDeliveringEndpoint::TDeliveringEndpoint;

  // An open port without a running worker gets one, and the result is
  // false. A closed port is opened again and, once open, gets a worker
  // when none runs (one that still runs serves the new opening); the
  // result is true. Main thread.
  bool Open() override;
  // Tells the worker to end. Main thread.
  void Close() override;

 protected:
  // Tries once to open the closed port with the current settings; reports a
  // failure with its own status line. A port may also open later (a connect
  // that completes): it then calls PortOpened. Main thread.
  virtual void OpenPort() = 0;
  // The port opened after OpenPort returned: told (OnOpened) once per
  // opening, and a worker at once when none runs. Main thread.
  void PortOpened();

 private:
  // The port opened: told, and served.
  void Opened();
  void StartWorker();

  TWorkerSlot worker_;
  bool opened_ = false;  // Opened was called since the last OpenPort
  bool closed_ = false;
};

}  // namespace tarvex
