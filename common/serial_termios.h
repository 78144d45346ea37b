// Line settings of an open tty through the kernel's termios interface.
#pragma once

#include <cstdint>
#include <string>

#include "common/serial_port.h"

namespace tarvex {

// Puts the tty fd into raw mode (no echo, no line editing, no character
// translation; reads return as soon as one byte waits) with the given line
// settings. Speeds without a fixed kernel constant go through the kernel's
// arbitrary-rate interface. The settings are read back: when the driver kept
// something else than was asked (a pseudo-terminal keeps 8 data bits, for
// instance), nothing is silently accepted: false, with the reason in *error.
// Any thread.
bool ApplySerialLine(int fd, const TSerialLineSettings& line, std::string* error);

// The termios control and input flags that ApplySerialLine sets for line
// (character size, parity, stop bits, flow control, speed code).
struct TSerialFlags {
  uint32_t Cflag = 0;
  uint32_t Iflag = 0;
};
TSerialFlags SerialLineFlags(const TSerialLineSettings& line);

}  // namespace tarvex
