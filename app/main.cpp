// tarvex: the relay daemon's program body.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/memory_trim.h"
#include "app/stop_signals.h"
#include "app/tarvex_app.h"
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
  {
    tarvex::TTarvex app;
    const auto watcher = tarvex::WatchStopSignals([&app](int signo) { app.RequestStop(signo); });
    code = app.Run(std::vector<std::string>(argv + 1, argv + argc));
    watcher->Terminate();
    watcher->WaitFor(5000);
  }
  // Worker threads free themselves; give those that were told to stop a
  // moment to end before the process's static objects go away.
  const bool allEnded = tarvex::TWorkerThread::WaitForAll(3000);
  std::fflush(stdout);
  if (!allEnded) std::_Exit(code);
  tarvex::UnloadIpcLibrary();
  return code;
}
