// Log levels, the log message record and the log settings.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/datetime.h"

namespace tarvex {

enum TLogLevel : int32_t { lvSys = 0, lvError = 1, lvWarn = 2, lvInfo = 3, lvDebug = 4 };

// The mode of every day file and log archive, whatever the umask: the
// lines hold the blocks the relay carried (POST bodies among them), so only
// the daemon's user writes them and its group reads them.
constexpr mode_t kLogFileMode = 0640;

// "[sys]" ... "[dbg]"; empty for a value outside the enumeration.
std::string LogLevelTag(TLogLevel level);

// One message handed on by pointer; whoever receives it owns it.
struct TLogListEntry {
  std::string Msg;          // may hold several lines
  TLogLevel Level = lvInfo;
  bool Flag = false;        // carried along, read by nobody
  TDateTime Time = 0;       // 0: stamped when written
};
using PLogListEntry = std::unique_ptr<TLogListEntry>;

// The settings of the configuration section "Log" (without LogAct).
struct TLogProperties {
  std::string LogPath;      // log directory, ending with "/"
  std::string OrvendelPath;
  TLogLevel LogLevel = lvSys;
  int32_t DiskSize = 0;
  int32_t NoOfFiles = 0;
  int32_t OldestFile = 0;
  bool ShowLog = false;
  bool FilterAct = false;
  bool ZipArchive = false;
  int32_t EntryLen = 0;
  bool EntryHex = false;
  bool EntryStr = false;
  bool EntryAct = false;
  bool DateTime = false;
  bool EntryColor = false;
  int32_t NoOfEntries = 0;
};

}  // namespace tarvex
