/*
 * Turns the ordinals a TSerialPort stores into a TSerialLineSettings through fixed tables, each
 * read through Lookup, giving one readable reason for the first setting refused. SerialBitsPerChar
 * then gives the frame size that output timing on the line is computed from.
 */
#include "common/serial_port.h"

#include <array>

namespace tarvex {
namespace {

// A table lookup that refuses ordinals outside the table instead of reading
// beside it.
template <class T, size_t N>
bool Lookup(const std::array<T, N>& table, int32_t ordinal, T* out) {
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= N) return false;
  *out = table[static_cast<size_t>(ordinal)];
  return true;
}

// The index is the stored speed ordinal: 13 gives 9600, the TSerialPort default, and 0 gives the
// hang-up speed refused below.
constexpr std::array<int32_t, 31> kSpeeds = {
    0,      50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,   19200,   38400,   57600,   115200,  230400,  460800,  500000,  576000,
    921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
constexpr std::array<int, 4> kDataBits = {8, 7, 6, 5};
constexpr std::array<int, 3> kStopBits = {1, 0, 2};  // 0: one and a half
constexpr std::array<TSerialParity, 5> kParity = {TSerialParity::None, TSerialParity::Odd, TSerialParity::Even,
                                                  TSerialParity::Mark, TSerialParity::Space};
constexpr std::array<TSerialFlow, 3> kFlow = {TSerialFlow::None, TSerialFlow::XonXoff, TSerialFlow::Hardware};

// For example "speed setting 31 is outside 0..30".
std::string OutOfRange(const char* what, int32_t value, int last) {
  return std::string(what) + " setting " + std::to_string(value) + " is outside 0.." + std::to_string(last);
}

}  // namespace

int32_t SerialSpeedBps(int32_t ordinal) {
  int32_t bps = -1;
  return Lookup(kSpeeds, ordinal, &bps) ? bps : -1;
}

bool ResolveSerialSettings(const TSerialPort& port, TSerialLineSettings* line, std::string* error) {
  // Filled locally and copied out only at the end, so *line keeps its old value whenever false is
  // returned.
  TSerialLineSettings l;
  int32_t bps = 0;
  if (!Lookup(kSpeeds, port.BaudRate, &bps)) {
    *error = OutOfRange("speed", port.BaudRate, static_cast<int>(kSpeeds.size()) - 1);
    return false;
  }
  if (bps == 0) {
    *error = "speed 0 hangs the line up and carries no data";
    return false;
  }
  l.Bps = static_cast<uint32_t>(bps);
  if (!Lookup(kDataBits, port.DataBits, &l.DataBits)) {
    *error = OutOfRange("data bits", port.DataBits, static_cast<int>(kDataBits.size()) - 1);
    return false;
  }
  if (!Lookup(kStopBits, port.StopBits, &l.StopBits)) {
    *error = OutOfRange("stop bits", port.StopBits, static_cast<int>(kStopBits.size()) - 1);
    return false;
  }
  // Stored ordinal 1 maps to the 0 marker, which the table lookup alone would accept.
  if (l.StopBits == 0) {
    *error = "one and a half stop bits are not available on this system";
    return false;
  }
  if (!Lookup(kParity, port.Parity, &l.Parity)) {
    *error = OutOfRange("parity", port.Parity, static_cast<int>(kParity.size()) - 1);
    return false;
  }
  if (!Lookup(kFlow, port.FlowControl, &l.Flow)) {
    *error = OutOfRange("flow control", port.FlowControl, static_cast<int>(kFlow.size()) - 1);
    return false;
  }
  *line = l;
  return true;
}

int SerialBitsPerChar(const TSerialLineSettings& line) {
  // Example: 8 data bits, no parity and one stop bit give 1 + 8 + 0 + 1 = 10 bits; 7 data bits
  // with even parity and two stop bits give 11.
  return 1 + line.DataBits + (line.Parity == TSerialParity::None ? 0 : 1) + line.StopBits;
}

}  // namespace tarvex
