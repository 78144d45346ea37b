// tarvex: the relay daemon's program body.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/memory_trim.h"
#include "app/stop_signals.h"
#include "app/tarvex_app.h"
#include "common/datetime.h"
#include "common/ipc_binding.h"
#include "common/worker_thread.h"
#include "net/socket.h"

int main(int argc, char** argv) {
  tarvex::FixLargeAllocations();
  // Writes to a closed console or peer must come back as errors, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so that only the watcher ever takes them.
  tarvex::BlockStopSignals();
  tarvex::RaiseDescriptorLimit();
  tarvex::LoadIpcLibrary();
  int code = 0;
  int64_t exitByMs = 0;
  {
    tarvex::TTarvex app;
    const auto watcher = tarvex::WatchStopSignals([&app](int signo) { app.RequestStop(signo); });
    code = app.Run(std::vector<std::string>(argv + 1, argv + argc));
    watcher->Terminate();
    watcher->WaitFor(500);
    exitByMs = std::min(app.ExitByMs(), tarvex::MonotonicMs() + tarvex::TTarvex::kExitBudgetMs);
  }
  // Worker threads free themselves; those that were told to stop get what
  // is left of the exit budget to end before the process's static objects
  // go away. One that still waits (a name server, a peer that does not
  // answer a connect, a delivery aborted) is not waited for.
  const int64_t leftMs = exitByMs - tarvex::MonotonicMs() - 50;
  const bool allEnded = tarvex::TWorkerThread::WaitForAll(static_cast<int>(std::max<int64_t>(0, leftMs)));
  std::fflush(stdout);
  if (!allEnded) std::_Exit(code);
  tarvex::UnloadIpcLibrary();
  return code;
}
