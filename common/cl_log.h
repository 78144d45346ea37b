// The daily log file writer: one file per day in the log directory, the
// free-space guard, the queue of messages with its flush timer, and the
// start of the log directory housekeeping whenever a new day file appears.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "common/datadefs_log.h"
#include "common/sync_queue.h"
#include "common/thread_list.h"
#include "common/unique_fd.h"
#include "common/worker_thread.h"

namespace tarvex {

// Why a line could not reach the day file. The logger has no console of
// its own: whoever writes through it reports these.
class ELogFileError : public std::system_error {
 public:
  enum TKind { kDirectory, kOpen, kCreate, kWrite };
  ELogFileError(TKind kind, int err, const std::string& what)
      : std::system_error(err, std::generic_category(), what), Kind(kind) {}
  const TKind Kind;
};

// A log time stamp: "dd.mm.yyyy hh:nn:ss,zzz" with the date, else
// "hh:nn:ss,zzz". Any thread.
std::string FormatLogTime(TDateTime time, bool withDate);

// What the logger asks of the world; an empty member takes the real one.
// Tests set them to drive the date switch, the disk guard and the runs.
struct TLoggerEnv {
  // Local time now: the day file's date, and the stamp of a line given time 0.
  std::function<TDateTime()> Clock;
  // Bytes available to the program on the file system holding dir; -1 when
  // the query fails.
  std::function<int64_t(const std::string& dir)> FreeSpace;
  // Makes one housekeeping run, not yet started (default: a TLogDirThread).
  std::function<std::shared_ptr<TWorkerThread>(const TLogProperties& props, const std::string& currentFile,
                                               const std::vector<std::string>& logFiles)>
      MakeRun;
};

class TLogger {
 public:
  // Free space below which lines are dropped (2 GiB).
  static constexpr int64_t kMinFreeBytes = 2LL * 1024 * 1024 * 1024;
  // LogEntryQueue keeps at most this many entries plus the newest one.
  static constexpr size_t kQueueBound = 5000;

  // On the thread that serves queue (the main thread for MainQueue()): makes
  // the three 1000 ms timers (disk check on, flush on when flushOn,
  // housekeeping off) and the default settings with LogPath = dir plus a
  // trailing "/" when missing. Opens no file yet.
  TLogger(int32_t fileNo, const std::string& dir, bool flushOn, TSyncQueue& queue = MainQueue(),
          TLoggerEnv env = {});
  // Any thread, once no other thread uses the logger. Closes the file; the
  // timers are released on the queue's thread; a housekeeping run still at
  // work finishes on its own.
  ~TLogger();
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  // The settings every logger operation reads. Assign them (main thread)
  // before the logger is shared with another thread, and not later.
  TLogProperties LogProps;

  // Queue's thread: when enabled, the flush timer takes intervalMs first;
  // then it is switched on or off.
  void SetFlushTimer(bool enabled, int intervalMs);

  // Any thread (calls are serialised): writes each line of msg (ended by CR
  // LF, LF or CR) with CR LF into today's file, opening or creating it
  // (mode kLogFileMode, which an existing file of ours is given too). With
  // header the first line carries the time stamp (of now when time is 0) and
  // the level's tag, further lines six blanks. flag is not used. An empty
  // message writes nothing. Throws ELogFileError when the day file can be
  // neither opened nor created, or a write fails; the file is then closed
  // and the next line (or the flush timer) opens it again, creating the
  // directory again when it is gone.
  void WriteToFile(const std::string& msg, TLogLevel level, bool flag, TDateTime time, bool header);
  // Any thread: the same as WriteToFile.
  void WriteLog(const std::string& msg, TLogLevel level, bool flag, TDateTime time, bool header);
  // Any thread: queues a non-empty message of a level up to LogProps.LogLevel
  // for the flush timer (written with header); drops the oldest entries first
  // so that at most kQueueBound + 1 wait.
  void QueueLog(const std::string& msg, TLogLevel level, bool flag, TDateTime time, bool header);
  // Any thread: drops every queued entry.
  void ClearLogEntryQueue();
  // Any thread: the entries that QueueLog dropped since the last call.
  uint64_t TakeDropped() { return logEntryQueue_.TakeDropped(); }

  // Timer handlers, on the queue's thread; public so that tests may call
  // them directly. None of them throws. The flush timer also notices a day
  // file that was removed or replaced under the open handle, and reopens a
  // day file that failed, so that logging resumes without waiting for a line.
  void OnFlushTimer();
  void OnHousekeepingTimer();
  void OnDiskCheckTimer();

 private:
  struct TTimers;
  struct TGuard;

  std::string DayFileName() const;
  void OpenDayFile(const std::string& name);
  void CloseFile();
  void WriteText(const std::string& text);
  void ArmHousekeeping();
  bool FileStillAtItsName() const;
  void RecoverFile();

  // Lock order (outermost first): guard_->mutex (a timer handler runs under
  // it) -> LogEntryQueue's lock -> fileLock_ -> the sync queue's lock.
  TSyncQueue& queue_;
  TLoggerEnv env_;
  std::shared_ptr<TTimers> timers_;
  std::shared_ptr<TGuard> guard_;
  const int32_t fileNo_;
  TThreadList<PLogListEntry> logEntryQueue_;

  std::mutex fileLock_;  // guards every member below
  std::string fileName_;
  TFd fd_;
  bool reopen_ = false;  // a failure closed the file: the flush timer reopens it
  std::vector<std::string> logFiles_;
  bool writeEnabled_ = true;
  std::shared_ptr<TWorkerThread> logDirThread_;
};

}  // namespace tarvex
