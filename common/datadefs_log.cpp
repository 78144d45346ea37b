/*
 * Turns each log level into its bracketed tag, empty for any other value.
 */
#include "common/datadefs_log.h"

namespace tarvex {

std::string LogLevelTag(TLogLevel level) {
  switch (level) {
    case lvSys: return "[sys]";
    case lvError: return "[err]";
    case lvWarn: return "[wrn]";
    case lvInfo: return "[inf]";
    case lvDebug: return "[dbg]";
  }
  return "";
}

}  // namespace tarvex
