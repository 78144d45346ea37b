// The serial port object of an endpoint. The configuration stores its
// settings while it is closed; they take effect when a serial endpoint opens
// the port. Every copy of a TConfigData shares the one object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarvex {

// Bits per second of a speed ordinal 0..30; -1 outside the table.
int32_t SerialSpeedBps(int32_t ordinal);

class TSerialPort {
 public:
  // Settings as the configuration stores them: ordinals, without a range
  // check. Values outside a table are refused when the port opens.
  int32_t BaudRate = 13;     // 9600
  int32_t DataBits = 0;      // 0: 8, 1: 7, 2: 6, 3: 5
  int32_t StopBits = 0;      // 0: one, 1: one and a half, 2: two
  int32_t Parity = 0;        // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int32_t FlowControl = 0;   // 0 none, 1 XON/XOFF, 2 hardware
  std::string Device;
  bool RcvLineCRLF = false;
};
using PSerialPort = std::shared_ptr<TSerialPort>;

enum class TSerialParity { None, Odd, Even, Mark, Space };
enum class TSerialFlow { None, XonXoff, Hardware };

// The line settings a port is opened with, in physical units.
struct TSerialLineSettings {
  uint32_t Bps = 9600;
  int DataBits = 8;  // 5..8
  int StopBits = 1;  // 1 or 2
  TSerialParity Parity = TSerialParity::None;
  TSerialFlow Flow = TSerialFlow::None;
};

// Turns the stored ordinals into line settings. False, with the reason in
// *error, for an ordinal outside its table and for a setting that no Linux
// tty can give (one and a half stop bits, the hang-up speed 0). Any thread.
bool ResolveSerialSettings(const TSerialPort& port, TSerialLineSettings* line, std::string* error);

// Bits on the line for one character (start, data, parity, stop).
int SerialBitsPerChar(const TSerialLineSettings& line);

}  // namespace tarvex
