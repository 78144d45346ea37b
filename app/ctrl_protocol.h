// The control protocol's pure parts: command texts, endpoint states and the
// status byte. The UDP handling lives in ctrl_server.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/datetime.h"

namespace tarvex {

enum class TCtrlCommand { None, StatusIn, StatusOut, Status, Statistics };

// The bytes up to the first NUL (all when there is none), a to z in capitals.
std::string CtrlCommandText(const void* data, size_t size);
// The command that text names exactly; None for anything else.
TCtrlCommand ParseCtrlCommand(const std::string& text);

// The state of the monitored receivers or senders: -1 while none was judged,
// then 0 (ok) until one has been idle for its whole time-out, then 1.
class TMonitorState {
 public:
  // Judges one monitored endpoint whose last traffic was at `last`.
  void Judge(TDateTime last, int32_t monTimeoutMinutes, TDateTime now);
  int Value() const { return state_; }

 private:
  int state_ = -1;
};

// Whole minutes from `from` to `to`.
int64_t WholeMinutesBetween(TDateTime from, TDateTime to);

// The answer byte of a status command (255 stands for -1).
uint8_t StatusAnswer(TCtrlCommand cmd, int receiversState, int sendersState);

}  // namespace tarvex
