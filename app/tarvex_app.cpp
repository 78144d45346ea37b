#include "app/tarvex_app.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>

#include "app/console.h"
#include "app/stop_signals.h"
#include "common/cl_log.h"
#include "common/config_loader.h"
#include "common/datadefs_common.h"
#include "common/ipc_binding.h"
#include "common/string_util.h"
#include "relay/cl_listener.h"
#include "relay/cl_sender.h"
#include "relay/endpoint_factory.h"

namespace tarvex {
namespace {

constexpr int InstanceNo = 0;
const std::string kRule(63, '-');

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

constexpr int kCheckPeriodMs = 5000;

// The check timer's period. Tests that wait for a reopening may shorten it
// (TARVEX_CHECK_PERIOD_MS: 1 to 5000 ms); anything else keeps the 5000 ms.
int CheckPeriodMs() {
  int64_t ms = 0;
  const char* text = std::getenv("TARVEX_CHECK_PERIOD_MS");
  if (text && ParseDecimal(text, 1, kCheckPeriodMs, ms)) return static_cast<int>(ms);
  return kCheckPeriodMs;
}

struct TCommandLine {
  bool help = false;
  std::optional<std::string> file;  // set by -f, even to an empty name
};

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TCommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      cl.help = true;
    } else if (a == "-f") {
      cl.file.emplace();
      // An option word is never taken as the file name ("-f -h" asks for help).
      if (i + 1 < args.size() && args[i + 1].rfind('-', 0) != 0) cl.file = args[++i];
    } else if (a.rfind("-f", 0) == 0 && a.size() > 2) {
      cl.file = a.substr(2);
    }
  }
  return cl;
}

template <class TEntry>
std::unique_ptr<TEntry> DefaultEntry(int32_t port, bool server) {
  auto e = std::make_unique<TEntry>();
  InitConfigData(e->Config);
  e->Config.bIpServer = server;
  e->Config.IpPort = port;
  e->Queue = std::make_shared<TIpDataList>();
  return e;
}

}  // namespace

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

void TTarvex::WriteMsg(const std::string& msg, bool shorten) {
  if (shorten && msg.size() > 50)
    ConsoleWriteLine(msg.substr(0, 50) + "...");
  else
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

// The start-up, a step at a time; a step that ends the run early gives its
// exit status.
int TTarvex::DoRun(const std::vector<std::string>& args) {
  if (const int status = PrintBanner(); status != kRunning) return status;
  const TCommandLine cl = ParseCommandLine(args);
  if (cl.help) {
    WriteHelp();
    return kExitOk;
  }
  if (const int status = ReadConfiguration(cl.file); status != kRunning) return status;
  StartLogging(cl.file);
  DescribeEndpoints();
  CreateTimers();
  OpenEndpoints();
  StartTimers();
  return kRunning;
}

// The banner with our version and the IPC library's.
int TTarvex::PrintBanner() {
  Print();
  WriteMsg("Tarvex - data relay daemon");
  WriteMsg(kRule);
  Print();
  WriteMsg(std::string("version: ") + TARVEX_VERSION);
  try {
    if (Ipc.IpcLibVersion)
      WriteMsg("IPC-lib version: " + IpcVersionText());
    else
      WriteMsg("IPC-lib version: n/a");
  } catch (...) {
    WriteMsg("IPC-lib - general error");
    return kExitStartError;
  }
  Print();
  WriteMsg(kRule);
  Print();
  return kRunning;
}

// The configuration file that -f names; without -f the built-in one.
int TTarvex::ReadConfiguration(const std::optional<std::string>& file) {
  if (!file) {
    WriteMsg("default configuration is used");
    WriteHelp();
    Print();
    return kRunning;
  }
  if (!FileExists(*file)) {
    WriteMsg("error: configuration file not found");
    WriteHelp();
    return kExitConfig;
  }
  loadingConfig_ = true;
  LoadConfiguration(*file);
  loadingConfig_ = false;
  return kRunning;
}

// The log file, when logging is on; then the configuration's name.
void TTarvex::StartLogging(const std::optional<std::string>& file) {
  if (LogAct) StartLogger();
  if (file) {
    WriteMsg("configuration found: " + *file);
    Print();
  }
}

// A default receiver and sender where none is configured, then the
// description of every receiver and sender.
void TTarvex::DescribeEndpoints() {
  if (ReceiverList.empty()) ReceiverList.push_back(DefaultEntry<TReceiverEntry>(12345, true));
  if (SenderList.empty()) SenderList.push_back(DefaultEntry<TSenderEntry>(54321, false));
  for (size_t i = 0; i < ReceiverList.size(); ++i) {
    WriteMsg("RECEIVER_" + std::to_string(i) + " : ");
    WriteMsg(DescribeEndpoint(TEndpointRole::Receiver, ReceiverList[i]->Config));
  }
  Print();
  for (size_t i = 0; i < SenderList.size(); ++i) {
    WriteMsg("SENDER_" + std::to_string(i) + " : ");
    WriteMsg(DescribeEndpoint(TEndpointRole::Sender, SenderList[i]->Config));
  }
  Print();
}

// The control server, the check and keep-alive timers (not yet enabled),
// the log path.
void TTarvex::CreateTimers() {
  if (CtrlAct) StartControlServer();
  Print();
  CheckTimer = std::make_unique<TTimer>();
  CheckTimer->SetInterval(CheckPeriodMs());
  CheckTimer->SetOnTimer([this] { OnCheckTimer(); });
  KeepAliveTimer = std::make_unique<TTimer>();
  KeepAliveTimer->SetInterval(500);
  KeepAliveTimer->SetOnTimer([this] { OnKeepAliveTimer(); });
  if (LogAct) {
    WriteMsg("logger path: " + ConfigLogProps.LogPath);
    Print();
  }
}

// Every receiver, then every sender, each opened at once. The control
// server may already read the entries: each object is made outside
// GlobalLock and published under it, then opened outside it.
void TTarvex::OpenEndpoints() {
  for (size_t i = 0; i < ReceiverList.size(); ++i) {
    auto& e = ReceiverList[i];
    auto obj = TProxyListener::Create(static_cast<int32_t>(i), e->Config, SenderList, ReturnList, IpcMsgList);
    {
      std::lock_guard<std::mutex> g(GlobalLock);
      e->Obj = obj;
    }
    obj->Open();
  }
  for (size_t i = 0; i < SenderList.size(); ++i) {
    auto& e = SenderList[i];
    auto obj = TProxySender::Create(static_cast<int32_t>(i), e->Config, e->Queue, ReturnList);
    {
      std::lock_guard<std::mutex> g(GlobalLock);
      e->Obj = obj;
    }
    obj->Open();
  }
}

// The check timer from now on; the keep-alive once when a receiver needs
// it. Then the line that ends the start-up.
void TTarvex::StartTimers() {
  CheckTimer->SetEnabled(true);
  for (const auto& e : ReceiverList) {
    if (NeedsKeepAlive(e->Config)) {
      KeepAliveTimer->SetEnabled(true);
      break;
    }
  }
  WriteMsg("======== start listeners + senders ========");
}

void TTarvex::StartLogger() {
  TLoggerEnv env;
  // The logger's clock may be set ahead, so that the day change can be
  // driven from outside (TARVEX_LOG_CLOCK_OFFSET: seconds to add).
  if (const char* offset = std::getenv("TARVEX_LOG_CLOCK_OFFSET")) {
    const double days = std::strtod(offset, nullptr) / 86400.0;
    env.Clock = [days] { return Now() + days; };
  }
  auto logger = std::make_shared<TLogger>(InstanceNo, ConfigLogProps.LogPath, true, MainQueue(), std::move(env));
  logger->LogProps = ConfigLogProps;
  logger->SetFlushTimer(true, 1000);
  std::lock_guard<std::mutex> g(loggerMutex_);
  Logger = std::move(logger);
}

void TTarvex::MainLoop() {
  while (stopSignal_.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    PrintQueuedLines();
    MainQueue().CheckSynchronize(100);
  }
}

void TTarvex::PrintQueuedLines() {
  // Producers wait while the batch is printed; that keeps a burst from
  // overrunning the queue's bound while the console is slow.
  auto locked = LogQueue.LockList();
  auto& lines = locked.Items();
  while (!lines.empty()) {
    WriteMsg(lines.front()->Msg, true);
    lines.pop_front();
  }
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
      // A control command being answered finishes before anything it reads
      // is released; later ones see the flag under this lock and do nothing.
      std::lock_guard<std::mutex> barrier(GlobalLock);
    }
    if (CheckTimer) CheckTimer->SetEnabled(false);
    if (KeepAliveTimer) KeepAliveTimer->SetEnabled(false);
    CheckTimer.reset();
    KeepAliveTimer.reset();
    for (const auto& e : ReceiverList) {
      if (!e->Obj) continue;
      e->Obj->Close();
      e->Obj.reset();
    }
    LetSendersFinish();
    {
      std::lock_guard<std::mutex> g(GlobalLock);
      ClearSenderList();
    }
    PrintUntilQuiet();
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
  if (waitForKey) WaitForKey();
}

// Send threads whose endpoint is open deliver what waits in their queues,
// for as long as the queues keep shrinking (a send thread runs at the
// lowest priority and may wait its turn), 2 s at most.
void TTarvex::LetSendersFinish() {
  const int64_t until = MonotonicMs() + 2000;
  size_t least = SIZE_MAX;
  int64_t progressAt = MonotonicMs();
  for (;;) {
    size_t waiting = 0;
    for (const auto& e : SenderList)
      if (e->Queue) waiting += e->Queue->Count();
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

// Prints the lines of the endpoints' last events until none came for
// 100 ms (1 s at most).
void TTarvex::PrintUntilQuiet() {
  const int64_t until = MonotonicMs() + 1000;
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
