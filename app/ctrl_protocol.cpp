/*
 * Turns a control datagram into a command and works out the one-byte status answer.
 * CtrlCommandText capitalises the text and ParseCtrlCommand matches it exactly. TMonitorState
 * folds each monitored endpoint's judgement into -1, 0 or 1, and StatusAnswer combines the two
 * states.
 */
#include "app/ctrl_protocol.h"

#include <cmath>

namespace tarvex {

std::string CtrlCommandText(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  std::string text;
  for (size_t i = 0; i < size && p[i] != '\0'; ++i) {
    const char c = p[i];
    // Only a to z is raised, so "status" matches but "status " with a trailing space does not.
    text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return text;
}

TCtrlCommand ParseCtrlCommand(const std::string& text) {
  if (text == "STATUS-IN") return TCtrlCommand::StatusIn;
  if (text == "STATUS-OUT") return TCtrlCommand::StatusOut;
  if (text == "STATUS") return TCtrlCommand::Status;
  if (text == "STATISTICS") return TCtrlCommand::Statistics;
  return TCtrlCommand::None;
}

int64_t WholeMinutesBetween(TDateTime from, TDateTime to) {
  // Work in whole milliseconds so that exactly N minutes counts as N.
  const int64_t ms = std::llround(std::fabs(to - from) * 86400000.0);
  return ms / 60000;
}

void TMonitorState::Judge(TDateTime last, int32_t monTimeoutMinutes, TDateTime now) {
  // Once any endpoint is late the state stays 1.
  if (state_ == 1) return;
  if (WholeMinutesBetween(last, now) >= monTimeoutMinutes)
    state_ = 1;
  else if (state_ == -1)
    state_ = 0;
}

uint8_t StatusAnswer(TCtrlCommand cmd, int in, int out) {
  int v = -1;
  switch (cmd) {
    case TCtrlCommand::StatusIn: v = in; break;
    case TCtrlCommand::StatusOut: v = out; break;
    case TCtrlCommand::Status:
      if (in == -1 && out == -1) v = -1;
      else if (in == -1) v = out;
      else if (out == -1) v = in;
      else v = in | out;
      break;
    default: break;
  }
  // For -1 this gives 255.
  return static_cast<uint8_t>(v & 0xFF);
}

}  // namespace tarvex
