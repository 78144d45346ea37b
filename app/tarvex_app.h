// The application object: command line, start-up order, description lines,
// main loop, reconnect and keep-alive timers, control server and shutdown.
// The start-up steps are in tarvex_startup.cpp, the control server's part
// in ctrl_server.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/drop_report.h"
#include "app/memory_trim.h"
#include "common/sync_queue.h"

namespace tarvex {

class TLogger;
class TConnection;
class TNameLookups;
class TUDPServer;

// Exit statuses of the process.
constexpr int kExitOk = 0;          // -h, or stopped by SIGTERM, SIGINT or SIGHUP
constexpr int kExitRunError = 1;    // the main loop ended on an unexpected error
constexpr int kExitConfig = 2;      // command line, or configuration file missing, unreadable or refused
constexpr int kExitStartError = 3;  // any other error that ends the run before the main loop

class TTarvex {
 public:
  // Opens the shared lists and sets the traffic time format. Main thread.
  TTarvex();
  ~TTarvex();
  TTarvex(const TTarvex&) = delete;
  TTarvex& operator=(const TTarvex&) = delete;

  // Runs the whole program once; returns the process exit status. Main thread.
  int Run(const std::vector<std::string>& args);
  // Ends the main loop at its next pass and shuts down without waiting for
  // standard input; the first request counts. Any thread.
  void RequestStop(int signo);

  // A whole console line, also to the log file while the logger runs. Main
  // thread and the control server's receive thread.
  void WriteMsg(const std::string& msg);
  // The usage text, on standard output only.
  static void WriteHelp();

  // Timer handlers; main thread.
  void OnCheckTimer();
  void OnKeepAliveTimer();

  // The control server's callbacks; its receive thread.
  void OnCtrlServerData(TConnection* sender, const uint8_t* data, int32_t size, int32_t id,
                        uint32_t remoteIp, int32_t remotePort);
  void OnCtrlServerEvent(TConnection* sender, int32_t event, int32_t id, uint32_t remoteIp,
                         int32_t remotePort);

  // True from the first step of the shutdown on.
  bool ShuttingDown() const { return shuttingDown_.load(); }
  // When the process must have ended (MonotonicMs): one budget of
  // kExitBudgetMs after the senders' drain; far ahead before the shutdown.
  // Any thread.
  int64_t ExitByMs() const { return exitByMs_.load(); }
  static constexpr int64_t kExitBudgetMs = 1000;

 private:
  // The exit status when the run ended before the main loop, else kRunning.
  static constexpr int kRunning = -1;
  int DoRun(const std::vector<std::string>& args);
  // The steps of DoRun, in their order; those that may end the run return
  // its exit status, else kRunning.
  int PrintBanner();
  int ReadConfiguration(const std::optional<std::string>& file);
  void StartLogging(const std::optional<std::string>& file);
  void DescribeEndpoints();
  void CreateTimers();
  void OpenEndpoints();
  void StartTimers();
  void StartLogger();
  void MainLoop();
  // Prints and logs every waiting line of LogQueue. Main thread.
  void PrintQueuedLines();
  // Sets up the lines that report the bounded queues' drops (in
  // tarvex_drops.cpp). After OpenEndpoints; main thread.
  void WatchDrops();
  // Writes the drop lines that are due; final: all that are left. Main thread.
  void ReportDrops(bool final);
  // Says what the shutdown discards of the sender queues and ReturnList.
  // Main thread.
  void ReportLeftovers();
  // Never throws. waitForKey: then waits for a line on standard input (or a
  // stop request).
  void Shutdown(bool waitForKey) noexcept;
  void LetSendersFinish();
  void AbortDeliveries();
  void FinishOutput();
  void PrintUntilQuiet();
  void WaitForKey();
  void WriteToLogger(const std::string& msg);
  void StartControlServer();

  static void Print(const std::string& text = "");

  std::unique_ptr<TDropReport> drops_;
  // The name look-ups of every endpoint; made before the descriptions.
  std::shared_ptr<TNameLookups> names_;
  TMemoryTrim memoryTrim_;
  std::unique_ptr<TTimer> CheckTimer;
  std::unique_ptr<TTimer> KeepAliveTimer;
  std::mutex loggerMutex_;  // guards the Logger pointer, not the logger
  std::shared_ptr<TLogger> Logger;
  std::atomic<bool> shuttingDown_{false};
  std::atomic<int> stopSignal_{0};
  std::atomic<int64_t> exitByMs_{INT64_MAX};
  bool loadingConfig_ = false;
  std::mutex logFailMutex_;
  unsigned logFailsReported_ = 0;  // one bit per ELogFileError kind
  // Declared last so that it goes first: no control callback runs once the
  // members it uses are gone.
  std::shared_ptr<TUDPServer> CtrlServer;
};

}  // namespace tarvex
