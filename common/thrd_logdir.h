// One run of the log directory housekeeping: deletes the oldest log files
// and archives beyond a count and an age, then packs the log files of
// earlier days that are still there into one ZIP archive each and deletes
// what it packed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/datadefs_log.h"
#include "common/worker_thread.h"

namespace tarvex {

class TLogDirThread : public TWorkerThread {
 public:
  // Created suspended (start it with Start()); keeps its own copies of the
  // settings (NoOfFiles, OldestFile and ZipArchive are read), of the day
  // file's full name (its directory is the one looked after) and of the log
  // files listed just before that day file was created. Any thread.
  TLogDirThread(const TLogProperties& props, std::string currentFile, std::vector<std::string> logFiles);

  // The key of the age list: the age as 16 upper-case hex digits of its 32
  // bits taken unsigned, then the full name. Any thread.
  static std::string AgeKey(int32_t age, const std::string& fullName);

 protected:
  // One run; errors end it quietly (a failed deletion or packing is no error).
  void Execute() override;

 private:
  const TLogProperties props_;
  const std::string currentFile_;
  std::vector<std::string> logFiles_;
};

}  // namespace tarvex
