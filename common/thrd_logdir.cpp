#include "common/thrd_logdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

#include "common/archive_util.h"
#include "common/datetime.h"
#include "common/file_find.h"

namespace tarvex {
namespace {

struct TNoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const { return CompareNoCase(a, b) < 0; }
};

// Modification time in whole seconds since 1970 as 32 bits; -1 when unreadable.
int32_t FileAge(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return -1;
  return static_cast<int32_t>(st.st_mtime);
}

// Whole days (truncated) from the local time of secs to now; negative for a
// time in the future.
int64_t DaysSince(int64_t secs) {
  const std::optional<TDateTime> t = UnixToLocalDateTime(secs);
  return t ? static_cast<int64_t>(Now() - *t) : 0;
}

// "log_" + the file part with every ".log" turned into ".zip", beside the file.
std::string ArchiveNameFor(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  for (size_t pos = file.find(".log"); pos != std::string::npos; pos = file.find(".log", pos + 4))
    file.replace(pos, 4, ".zip");
  return dir + "log_" + file;
}

}  // namespace

TLogDirThread::TLogDirThread(const TLogProperties& props, std::string currentFile, std::vector<std::string> logFiles)
    : TWorkerThread("LogDirThread", TPriority::Lowest),
      props_(props),
      currentFile_(std::move(currentFile)),
      logFiles_(std::move(logFiles)) {}

std::string TLogDirThread::AgeKey(int32_t age, const std::string& fullName) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIX64, static_cast<uint64_t>(static_cast<uint32_t>(age)));
  return hex + fullName;
}

void TLogDirThread::Execute() {
  const size_t slash = currentFile_.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : currentFile_.substr(0, slash + 1);

  // The age list: oldest first; a file stamped exactly 1970-01-01 is never
  // counted, so no limit ever deletes it.
  std::set<std::string, TNoCaseLess> ages;
  for (const std::string& rel : FindFiles(dir, "*.log;log_*.zip", false)) {
    const std::string full = dir + rel;
    const int32_t age = FileAge(full);
    if (age != 0) ages.insert(AgeKey(age, full));
  }

  if (props_.NoOfFiles > 0) {
    while (ages.size() > static_cast<size_t>(props_.NoOfFiles)) {
      const std::string name = ages.begin()->substr(16);
      ages.erase(ages.begin());
      ::unlink(name.c_str());  // a failed deletion is ignored
    }
  }

  if (props_.OldestFile > 0) {
    while (!ages.empty()) {
      const int64_t secs = static_cast<int64_t>(std::strtoull(ages.begin()->substr(0, 16).c_str(), nullptr, 16));
      if (DaysSince(secs) <= props_.OldestFile) break;  // every later key is younger
      const std::string name = ages.begin()->substr(16);
      ages.erase(ages.begin());
      ::unlink(name.c_str());
    }
  }

  if (!props_.ZipArchive) return;
  // Only what was packed is deleted, so a file is never lost for want of
  // its archive, even when the pass ends early. A file the limits deleted
  // above gets no archive: an empty one would count against NoOfFiles in
  // the next run and push out a real log.
  std::vector<bool> packed(logFiles_.size(), false);
  try {
    for (size_t i = 0; i < logFiles_.size(); ++i) {
      if (logFiles_[i].empty()) continue;
      try {
        ZipOneFile(ArchiveNameFor(logFiles_[i]), logFiles_[i]);
        packed[i] = true;
      } catch (const std::exception&) {
        logFiles_[i].clear();  // the file stays for a later run
      }
    }
  } catch (...) {
    // Whatever was packed so far is still removed below.
  }
  for (size_t i = 0; i < logFiles_.size(); ++i)
    if (packed[i] && ::access(logFiles_[i].c_str(), F_OK) == 0) ::unlink(logFiles_[i].c_str());
}

}  // namespace tarvex
