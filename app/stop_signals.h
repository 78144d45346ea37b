// SIGTERM, SIGINT and SIGHUP stop the relay through its normal shutdown.
//
// The signals are blocked in every thread and taken by one watcher thread,
// so no code runs in a signal handler: the watcher hands the first signal to
// the application, which ends its main loop and shuts down; a further
// signal ends the process at once, as the signal's default action would.
#pragma once

#include <functional>
#include <memory>

namespace tarvex {

class TWorkerThread;

// Blocks the stop signals in the calling thread and so in every thread
// created after it. Main thread, before any other thread exists.
void BlockStopSignals();

// Starts the watcher. onFirst(signo) runs on the watcher's thread for the
// first signal. The watcher ends when told to terminate (within 200 ms).
// Main thread.
std::shared_ptr<TWorkerThread> WatchStopSignals(std::function<void(int signo)> onFirst);

// "SIGTERM", "SIGINT", "SIGHUP" (or "signal <n>").
const char* StopSignalName(int signo);

}  // namespace tarvex
