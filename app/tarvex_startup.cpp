// The start-up of TTarvex: the steps of DoRun, from the banner to the
// opened receivers and senders.
#include "app/tarvex_app.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/cl_log.h"
#include "common/config_loader.h"
#include "common/datetime.h"
#include "common/datadefs_common.h"
#include "common/ipc_binding.h"
#include "common/string_util.h"
#include "net/name_lookups.h"
#include "relay/cl_listener.h"
#include "relay/cl_sender.h"
#include "relay/endpoint_factory.h"

namespace tarvex {
namespace {

constexpr int InstanceNo = 0;
const std::string kRule(63, '-');

enum class TFileKind { Missing, Directory, Other };

TFileKind KindOfFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return TFileKind::Missing;
  return S_ISDIR(st.st_mode) ? TFileKind::Directory : TFileKind::Other;
}

constexpr int kCheckPeriodMs = 5000;

// The check timer's period. Tests that wait for a reopening may shorten it
// (TARVEX_CHECK_PERIOD_MS: 1 to 5000 ms); anything else keeps the 5000 ms.
int CheckPeriodMs() {
  int64_t ms = 0;
  if (EnvDecimal("TARVEX_CHECK_PERIOD_MS", 1, kCheckPeriodMs, ms)) return static_cast<int>(ms);
  return kCheckPeriodMs;
}

struct TCommandLine {
  bool help = false;
  std::optional<std::string> file;  // set by -f, even to an empty name
  std::string error;                // the first word that is no option of ours
};

// -h, --help, -f NAME and -fNAME; any other word ends the run before
// anything is opened, so that a typo never starts the built-in relay.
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
    } else if (cl.error.empty()) {
      cl.error = a.rfind('-', 0) == 0 ? "unknown option " + a : "unexpected argument " + a;
    }
  }
  return cl;
}

// How long the start waits for the name server, for all names together.
constexpr int kStartNamesWaitMs = 500;

// Addresses given as names are described and opened as the address they
// resolve to, when the name server answers within kStartNamesWaitMs; a
// name without an answer is described as written, and its endpoint opens
// as soon as the answer comes.
void ResolveStartNames(TNameLookups& names) {
  std::vector<std::string> asked;
  const auto each = [](const std::function<void(TEndpointRole, TConfigData&)>& f) {
    for (const auto& e : ReceiverList) f(TEndpointRole::Receiver, e->Config);
    for (const auto& e : SenderList) f(TEndpointRole::Sender, e->Config);
  };
  each([&](TEndpointRole role, TConfigData& config) {
    for (const TNamedAddress& a : NamedAddresses(role, config)) {
      names.Ask(*a.Text);
      asked.push_back(*a.Text);
    }
  });
  names.WaitAnswered(asked, MonotonicMs() + kStartNamesWaitMs);
  each([&](TEndpointRole role, TConfigData& config) { ResolveNamed(names, NamedAddresses(role, config)); });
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

// The start-up, a step at a time; a step that ends the run early gives its
// exit status.
int TTarvex::DoRun(const std::vector<std::string>& args) {
  if (const int status = PrintBanner(); status != kRunning) return status;
  const TCommandLine cl = ParseCommandLine(args);
  if (!cl.error.empty()) {
    WriteMsg("error: " + cl.error);
    WriteHelp();
    return kExitConfig;
  }
  if (cl.help) {
    WriteHelp();
    return kExitOk;
  }
  if (const int status = ReadConfiguration(cl.file); status != kRunning) return status;
  StartLogging(cl.file);
  DescribeEndpoints();
  CreateTimers();
  OpenEndpoints();
  WatchDrops();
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
    if (!IpcLoadError().empty()) WriteMsg("IPC-lib: " + IpcLoadError());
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
  switch (KindOfFile(*file)) {
    case TFileKind::Missing:
      // What was looked for, so that a wrong path or working directory shows.
      WriteMsg("error: configuration file not found: " + (file->empty() ? "no file name after -f" : *file));
      WriteHelp();
      return kExitConfig;
    case TFileKind::Directory:
      WriteMsg("error: configuration file " + *file + " is a directory");
      WriteHelp();
      return kExitConfig;
    case TFileKind::Other:
      break;
  }
  loadingConfig_ = true;
  std::vector<std::string> notes;
  const std::string logNote = LoadConfiguration(*file, &notes);
  loadingConfig_ = false;
  for (const std::string& note : notes) WriteMsg(note);
  if (!logNote.empty()) WriteMsg("Logger : " + logNote);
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
  names_ = TNameLookups::Create();
  names_->SetRetryMs(CheckPeriodMs());
  ResolveStartNames(*names_);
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

// Every receiver and sender is made before any endpoint opens, so that a
// block taken in at once (an HTTP body answered 200) finds every sender to
// be kept for; then every receiver, then every sender, is opened. The
// control server may already read the entries: the objects are made
// outside GlobalLock and published under it, then opened outside it.
void TTarvex::OpenEndpoints() {
  std::vector<std::shared_ptr<TProxyListener>> receivers;
  std::vector<std::shared_ptr<TProxySender>> senders;
  for (size_t i = 0; i < ReceiverList.size(); ++i)
    receivers.push_back(TProxyListener::Create(static_cast<int32_t>(i), ReceiverList[i]->Config, SenderList,
                                               ReturnList, IpcMsgList, names_));
  for (size_t i = 0; i < SenderList.size(); ++i)
    senders.push_back(TProxySender::Create(static_cast<int32_t>(i), SenderList[i]->Config, SenderList[i]->Queue,
                                           ReturnList, names_));
  {
    std::lock_guard<std::mutex> g(GlobalLock);
    for (size_t i = 0; i < receivers.size(); ++i) ReceiverList[i]->Obj = receivers[i];
    for (size_t i = 0; i < senders.size(); ++i) SenderList[i]->Obj = senders[i];
  }
  for (const auto& r : receivers) r->Open();
  for (const auto& s : senders) s->Open();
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

}  // namespace tarvex
