#include "app/tarvex_app.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <exception>
#include <iostream>
#include <thread>

#include "app/console.h"
#include "app/stop_signals.h"
#include "common/cl_log.h"
#include "common/datadefs_common.h"
#include "relay/cl_listener.h"
#include "relay/cl_sender.h"
#include "relay/endpoint_factory.h"

namespace tarvex {

TTarvex::TTarvex() {
  LogQueue.Open();
  ReturnList.Open();
  IpcMsgList.Open();
  SenderList.clear();
  ReceiverList.clear();
  LogFormatSettings = TFormatSettings{};
  LogFormatSettings.LongTimeFormat = "hh:nn:ss,zzz";
}

TTarvex::~TTarvex() = default;

void TTarvex::Print(const std::string& text) { ConsoleWriteLine(text); }

void TTarvex::WriteMsg(const std::string& msg) {
  ConsoleWriteLine(msg);
  WriteToLogger(msg);
}

// A log file that cannot be written must not stop the relay: the failure
// is shown on the console once per kind until a line reaches the file again,
// and the logger retries with the next line.
void TTarvex::WriteToLogger(const std::string& msg) {
  std::shared_ptr<TLogger> logger;
  {
    std::lock_guard<std::mutex> g(loggerMutex_);
    logger = Logger;
  }
  if (!LogAct || !logger) return;
  unsigned kind = 1u << 31;
  std::string what;
  try {
    logger->WriteToFile(msg, lvInfo, true, 0, false);
    std::lock_guard<std::mutex> g(logFailMutex_);
    logFailsReported_ = 0;
    return;
  } catch (const ELogFileError& e) {
    kind = 1u << e.Kind;
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown error";
  }
  {
    std::lock_guard<std::mutex> g(logFailMutex_);
    if (logFailsReported_ & kind) return;
    logFailsReported_ |= kind;
  }
  ConsoleWriteLine("Logger : " + what);
}

void TTarvex::WriteHelp() {
  Print("usage: Tarvex [OPTION] ...");
  Print();
  Print("mandatory option");
  Print("  -f <config-file>       configuration file");
  Print();
  Print("optional options                  ");
  Print("  -h                      give this help");
  Print();
}

void TTarvex::RequestStop(int signo) {
  int none = 0;
  stopSignal_.compare_exchange_strong(none, signo);
  MainQueue().Post([] {});  // wakes the main loop at once
}

int TTarvex::Run(const std::vector<std::string>& args) {
  int early = kRunning;
  try {
    early = DoRun(args);
  } catch (const std::exception& e) {
    // An error before the main loop ends the run, reported on the console.
    ConsoleWriteLine(std::string("error: ") + e.what());
    early = loadingConfig_ ? kExitConfig : kExitStartError;
  } catch (...) {
    ConsoleWriteLine("error: unknown error");
    early = loadingConfig_ ? kExitConfig : kExitStartError;
  }
  if (early != kRunning) {
    // Whatever the start had already opened goes again.
    Shutdown(false);
    return early;
  }
  bool failed = false;
  try {
    MainLoop();
  } catch (...) {
    failed = true;
  }
  const int signo = stopSignal_.load();
  if (failed || signo == 0) {
    WriteMsg("Tarvex Terminated - press any key");
    Shutdown(true);
    return kExitRunError;
  }
  WriteMsg(std::string("Tarvex Terminated - ") + StopSignalName(signo) + " received");
  Shutdown(false);
  return kExitOk;
}

void TTarvex::MainLoop() {
  while (stopSignal_.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    PrintQueuedLines();
    ReportDrops(false);
    memoryTrim_.Tick(MonotonicMs());
    MainQueue().CheckSynchronize(100);
  }
}

void TTarvex::PrintQueuedLines() {
  // The waiting lines are taken out at once and printed without the queue's
  // lock, so no producer (the receive path under GlobalLock among them)
  // waits for the console or the log file; the console gets them all with
  // one write.
  // Their bytes count against LogQueue's bound until they are written.
  const TTakenLogLines taken = LogQueue.TakeAll();
  const std::deque<PLogData>& lines = taken.Lines;
  if (lines.empty()) return;
  std::string text;
  for (const auto& line : lines) {
    // Longer lines are cut on the console, never in the log file.
    if (line->Msg.size() > kConsoleWidth && !line->Whole) {
      text.append(line->Msg, 0, kConsoleWidth);
      text += "...";
    } else {
      text += line->Msg;
    }
    text += '\n';
  }
  ConsoleWriteLines(std::move(text), lines.size());
  for (const auto& line : lines) WriteToLogger(line->Msg);
}

void TTarvex::OnCheckTimer() {
  for (const auto& e : SenderList)
    if (e->Obj) e->Obj->Open();
  for (const auto& e : ReceiverList) {
    if (!e->Obj) continue;
    if (NeedsKeepAlive(e->Config) && !e->Obj->IsActive()) KeepAliveTimer->SetEnabled(true);
    e->Obj->Open();
  }
}

void TTarvex::OnKeepAliveTimer() {
  KeepAliveTimer->SetEnabled(false);
  for (const auto& e : ReceiverList)
    if (e->Obj) e->Obj->SendKeepAlive();
}

// Stops the input first and lets what is already queued go out, so that
// every line of the run reaches the console and the log file before the
// logger closes its file.
void TTarvex::Shutdown(bool waitForKey) noexcept {
  shuttingDown_.store(true);
  try {
    {
      // A control command reading the counters finishes before anything it
      // reads is released (it sends and writes its own copies afterwards);
      // later ones see the flag under this lock and do nothing.
      std::lock_guard<std::mutex> barrier(GlobalLock);
    }
    if (CheckTimer) CheckTimer->SetEnabled(false);
    if (KeepAliveTimer) KeepAliveTimer->SetEnabled(false);
    CheckTimer.reset();
    KeepAliveTimer.reset();
    // Answers a serial line's driver still holds get half a budget to go.
    const int64_t answersBy = MonotonicMs() + kExitBudgetMs / 2;
    for (const auto& e : ReceiverList)
      if (e->Obj) e->Obj->FinishOutput(answersBy);
    for (const auto& e : ReceiverList) {
      if (!e->Obj) continue;
      e->Obj->Close();
      e->Obj.reset();
    }
    LetSendersFinish();
    // From here on the process has one second to end, whatever a connect,
    // a name look-up or a delivery still waits for.
    exitByMs_.store(MonotonicMs() + kExitBudgetMs);
    AbortDeliveries();
    ReportLeftovers();
    FinishOutput();
    {
      std::lock_guard<std::mutex> g(GlobalLock);
      ClearSenderList();
    }
    PrintUntilQuiet();
    ReportDrops(true);
  } catch (...) {
    // Whatever failed, the logger below still closes its file.
  }
  std::shared_ptr<TLogger> logger;
  {
    std::lock_guard<std::mutex> g(loggerMutex_);
    logger = std::move(Logger);
  }
  try {
    if (logger) logger->SetFlushTimer(false, 1000);
  } catch (...) {
  }
  logger.reset();
  // Worker threads that were told to stop may still run: the lists stay in
  // place (released, refusing entries) until the process ends.
  LogQueue.Release();
  ReturnList.Release();
  IpcMsgList.Release();
  if (waitForKey) {
    WaitForKey();
    exitByMs_.store(MonotonicMs() + kExitBudgetMs);
  }
}

// Send threads whose endpoint is open deliver what waits in their queues
// and what they are delivering, for as long as that keeps shrinking, 2 s
// at most. Each sender's count is taken under GlobalLock, so a block that a
// send thread is just taking is never missed.
void TTarvex::LetSendersFinish() {
  const int64_t until = MonotonicMs() + 2000;
  size_t least = SIZE_MAX;
  int64_t progressAt = MonotonicMs();
  for (;;) {
    size_t waiting = 0;
    for (const auto& e : SenderList)
      if (e->Obj) waiting += e->Obj->Undelivered();
    const int64_t now = MonotonicMs();
    if (waiting == 0 || now >= until) return;
    if (waiting < least) {
      least = waiting;
      progressAt = now;
    } else if (now - progressAt >= 500) {
      return;
    }
    PrintQueuedLines();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ends the deliveries under way (an HTTP POST to a peer that never answers)
// and waits, half the exit budget at most, for their send threads to let
// go of the blocks: an aborted one goes back to its queue and is counted as
// not sent. Deliveries that cannot be aborted end within their own short
// bound (a TCP write within 1 s) or are counted as being delivered.
void TTarvex::AbortDeliveries() {
  for (const auto& e : SenderList)
    if (e->Obj) e->Obj->AbortDeliveries();
  const int64_t until = exitByMs_.load() - kExitBudgetMs / 2;
  for (;;) {
    bool busy = false;
    for (const auto& e : SenderList) busy = busy || (e->Obj && e->Obj->Delivering());
    if (!busy || MonotonicMs() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Blocks counted delivered to a serial line may still wait in its driver:
// the line takes them, with a quarter of the budget left for the rest of
// the shutdown; what it cannot take by then is discarded and told. Outside
// GlobalLock, which the senders are freed under.
void TTarvex::FinishOutput() {
  const int64_t until = exitByMs_.load() - kExitBudgetMs / 4;
  for (const auto& e : SenderList)
    if (e->Obj) e->Obj->FinishOutput(until);
}

// Prints the lines of the endpoints' last events until none came for
// 100 ms (at most until a part of the exit budget is left for the rest).
void TTarvex::PrintUntilQuiet() {
  const int64_t until = std::min(MonotonicMs() + 1000, exitByMs_.load() - kExitBudgetMs / 2);
  int64_t lastLine = MonotonicMs();
  while (MonotonicMs() < until && MonotonicMs() - lastLine < 100) {
    if (LogQueue.Count() > 0) {
      PrintQueuedLines();
      lastLine = MonotonicMs();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  PrintQueuedLines();
}

// A line on standard input, its end, or a stop signal ends the wait.
void TTarvex::WaitForKey() {
  while (stopSignal_.load() == 0) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      std::string line;
      std::getline(std::cin, line);
      return;
    }
  }
}

}  // namespace tarvex
