#include "common/cl_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/file_find.h"
#include "common/thrd_logdir.h"

namespace tarvex {
namespace {

const char kDiskNotice[] = "Disk full : lower than 2GB free";

int64_t RealFreeSpace(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return -1;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

std::shared_ptr<TWorkerThread> RealRun(const TLogProperties& props, const std::string& currentFile,
                                       const std::vector<std::string>& logFiles) {
  return TWorkerThread::Make<TLogDirThread>(props, currentFile, logFiles);
}

// The lines of a message: each ends at CR LF, LF or CR; a line end at the
// very end starts no further line.
std::vector<std::string> SplitLines(const std::string& msg) {
  std::vector<std::string> lines;
  size_t start = 0, i = 0;
  while (i < msg.size()) {
    if (msg[i] == '\r' || msg[i] == '\n') {
      lines.push_back(msg.substr(start, i - start));
      if (msg[i] == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < msg.size()) lines.push_back(msg.substr(start));
  return lines;
}

}  // namespace

std::string FormatLogTime(TDateTime time, bool withDate) {
  return withDate ? FormatLongDateTime(time) : FormatLongTime(time);
}

struct TLogger::TTimers {
  explicit TTimers(TSyncQueue& q) : Disk(q), Housekeeping(q), Flush(q) {}
  TTimer Disk, Housekeeping, Flush;
};

// Lets timer events and posted calls reach the logger only while it lives.
struct TLogger::TGuard {
  std::mutex mutex;
  TLogger* self = nullptr;
};

TLogger::TLogger(int32_t fileNo, const std::string& dir, bool flushOn, TSyncQueue& queue, TLoggerEnv env)
    : queue_(queue),
      env_(std::move(env)),
      timers_(std::make_shared<TTimers>(queue)),
      guard_(std::make_shared<TGuard>()),
      fileNo_(fileNo) {
  if (!env_.Clock) env_.Clock = [] { return Now(); };
  if (!env_.FreeSpace) env_.FreeSpace = RealFreeSpace;
  if (!env_.MakeRun) env_.MakeRun = RealRun;
  guard_->self = this;

  LogProps.LogPath = dir;
  if (LogProps.LogPath.empty() || LogProps.LogPath.back() != '/') LogProps.LogPath += '/';
  LogProps.LogLevel = lvInfo;
  LogProps.DiskSize = 1000;
  LogProps.NoOfFiles = 500;
  LogProps.OldestFile = 500;
  LogProps.ZipArchive = true;
  LogProps.DateTime = true;

  auto bind = [g = guard_](void (TLogger::*handler)()) {
    return [g, handler] {
      std::lock_guard<std::mutex> lock(g->mutex);
      if (g->self) (g->self->*handler)();
    };
  };
  timers_->Disk.SetInterval(1000);
  timers_->Disk.SetOnTimer(bind(&TLogger::OnDiskCheckTimer));
  timers_->Housekeeping.SetInterval(1000);
  timers_->Housekeeping.SetOnTimer(bind(&TLogger::OnHousekeepingTimer));
  timers_->Flush.SetInterval(1000);
  timers_->Flush.SetOnTimer(bind(&TLogger::OnFlushTimer));
  timers_->Disk.SetEnabled(true);
  timers_->Flush.SetEnabled(flushOn);
}

TLogger::~TLogger() {
  {
    std::lock_guard<std::mutex> lock(guard_->mutex);
    guard_->self = nullptr;
  }
  // Timers may only be touched on the queue's thread, and this may be
  // another one: their last reference goes there with a posted call.
  queue_.Post([t = std::move(timers_)] {});
  ClearLogEntryQueue();
  std::lock_guard<std::mutex> lock(fileLock_);
  CloseFile();
  logDirThread_.reset();  // a run at work keeps itself alive
}

void TLogger::SetFlushTimer(bool enabled, int intervalMs) {
  if (enabled) timers_->Flush.SetInterval(intervalMs);
  timers_->Flush.SetEnabled(enabled);
}

std::string TLogger::DayFileName() const {
  return LogProps.LogPath + std::to_string(fileNo_) + FormatDateTimeText("_yyyy_mm_dd.log", env_.Clock());
}

void TLogger::CloseFile() { fd_.Reset(); }

// Switches the housekeeping timer on from whichever thread created the file.
void TLogger::ArmHousekeeping() {
  queue_.Post([g = guard_] {
    std::lock_guard<std::mutex> lock(g->mutex);
    if (g->self) g->self->timers_->Housekeeping.SetEnabled(true);
  });
}

void TLogger::OpenDayFile(const std::string& name) {
  fileName_ = name;
  std::error_code ec;
  std::filesystem::create_directories(LogProps.LogPath, ec);
  if (ec)
    throw ELogFileError(ELogFileError::kDirectory, ec.value(),
                        "Unable to create directory \"" + LogProps.LogPath + "\"");
  TFd fd;
  if (::access(name.c_str(), F_OK) == 0) {
    fd = TFd(::open(name.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY));
    if (!fd.Valid()) throw ELogFileError(ELogFileError::kOpen, errno, "Unable to open file \"" + name + "\"");
  } else {
    logFiles_.clear();
    for (const std::string& rel : FindFiles(LogProps.LogPath, "*.log", false))
      logFiles_.push_back(LogProps.LogPath + rel);
    ArmHousekeeping();
    fd = TFd(::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, kLogFileMode));
    if (!fd.Valid()) throw ELogFileError(ELogFileError::kCreate, errno, "Unable to create file \"" + name + "\"");
  }
  // The lines hold what the relay carried: private whatever the umask, and
  // a file left readable by an older run is made private too. A file of
  // another owner keeps its mode; the daemon may still write to it.
  ::fchmod(fd.Get(), kLogFileMode);
  // Readers may share the file; a holder of an exclusive lock keeps us out.
  if (::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0) {
    const int err = errno;
    throw ELogFileError(ELogFileError::kOpen, err, "Unable to open file \"" + name + "\"");
  }
  fd_ = std::move(fd);
}

void TLogger::WriteText(const std::string& text) {
  if (const int err = WriteAll(fd_.Get(), text.data(), text.size()); err != 0) {
    // Reopened with the next line: a file that failed once is not trusted.
    CloseFile();
    reopen_ = true;
    throw ELogFileError(ELogFileError::kWrite, err, "Unable to write file \"" + fileName_ + "\"");
  }
}

void TLogger::WriteToFile(const std::string& msg, TLogLevel level, bool /*flag*/, TDateTime time, bool header) {
  const std::vector<std::string> lines = SplitLines(msg);
  if (lines.empty()) return;
  std::lock_guard<std::mutex> lock(fileLock_);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string text;
    if (header && i == 0) {
      text = FormatLogTime(time == 0 ? env_.Clock() : time, LogProps.DateTime) + " " + LogLevelTag(level) + " ";
    } else if (header) {
      text = "      ";
    }
    text += lines[i];
    text += "\r\n";
    const std::string name = DayFileName();
    if (fd_.Valid() && name != fileName_) CloseFile();
    if (!fd_.Valid()) {
      reopen_ = true;
      OpenDayFile(name);
      reopen_ = false;
    }
    if (writeEnabled_) WriteText(text);
  }
}

void TLogger::WriteLog(const std::string& msg, TLogLevel level, bool flag, TDateTime time, bool header) {
  WriteToFile(msg, level, flag, time, header);
}

void TLogger::QueueLog(const std::string& msg, TLogLevel level, bool flag, TDateTime time, bool /*header*/) {
  if (msg.empty()) return;
  if (static_cast<uint32_t>(level) > static_cast<uint32_t>(LogProps.LogLevel)) return;
  auto entry = std::make_unique<TLogListEntry>();
  entry->Msg = msg;
  entry->Level = level;
  entry->Flag = flag;
  entry->Time = time;
  logEntryQueue_.AddBounded(std::move(entry), kQueueBound);
}

void TLogger::ClearLogEntryQueue() { logEntryQueue_.Clear(); }

// True unless the open file was removed or another file took its name.
bool TLogger::FileStillAtItsName() const {
  struct stat open {}, named {};
  if (::fstat(fd_.Get(), &open) != 0) return false;
  if (::stat(fileName_.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Under fileLock_.
void TLogger::RecoverFile() {
  if (fd_.Valid() && !FileStillAtItsName()) {
    CloseFile();
    reopen_ = true;
  }
  if (fd_.Valid() || !reopen_) return;
  try {
    OpenDayFile(DayFileName());
    reopen_ = false;
  } catch (const ELogFileError&) {
    // The next line reports it; this tries again in a second.
  }
}

void TLogger::OnFlushTimer() {
  {
    std::lock_guard<std::mutex> lock(fileLock_);
    RecoverFile();
  }
  auto locked = logEntryQueue_.LockList();
  auto& items = locked.Items();
  while (!items.empty()) {
    const PLogListEntry& e = items.front();
    try {
      WriteToFile(e->Msg, e->Level, e->Flag, e->Time, true);
    } catch (...) {
      // This entry is lost; the next one tries the file again.
    }
    items.pop_front();
  }
}

void TLogger::OnHousekeepingTimer() {
  try {
    std::lock_guard<std::mutex> lock(fileLock_);
    // Two runs never work on the directory at once: while the last one is
    // at work the timer stays on and this tries again on its next tick.
    if (logDirThread_ && !logDirThread_->Finished()) return;
    logDirThread_.reset();
    // A file that an earlier run has packed meanwhile is no longer listed.
    std::vector<std::string> files;
    for (const std::string& f : logFiles_)
      if (::access(f.c_str(), F_OK) == 0) files.push_back(f);
    std::shared_ptr<TWorkerThread> run = env_.MakeRun(LogProps, fileName_, files);
    if (run && run->Start()) {
      logDirThread_ = std::move(run);
      timers_->Housekeeping.SetEnabled(false);
    }
  } catch (...) {
    // The timer stays on: the run is tried again on its next tick.
  }
}

void TLogger::OnDiskCheckTimer() {
  try {
    std::error_code ec;
    if (!std::filesystem::is_directory(LogProps.LogPath, ec)) return;
    const int64_t gib = env_.FreeSpace(LogProps.LogPath) / 1024 / 1024 / 1024;
    std::lock_guard<std::mutex> lock(fileLock_);
    if (gib < 2) {
      // The notice stands alone, once per shortage, without a line end.
      const bool notice = fd_.Valid() && writeEnabled_;
      writeEnabled_ = false;
      if (notice) WriteText(kDiskNotice);
    } else {
      writeEnabled_ = true;
    }
  } catch (...) {
    // A check that fails changes nothing; the next one runs in a second.
  }
}

}  // namespace tarvex
