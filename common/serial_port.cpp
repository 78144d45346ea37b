#include "common/serial_port.h"

#include <array>

namespace tarvex {

int32_t SerialSpeedBps(int32_t ordinal) {
  static constexpr std::array<int32_t, 31> kSpeeds = {
      0,      50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
      2400,   4800,   9600,   19200,   38400,   57600,   115200,  230400,  460800,  500000,  576000,
      921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
  if (ordinal < 0 || ordinal >= static_cast<int32_t>(kSpeeds.size())) return -1;
  return kSpeeds[static_cast<size_t>(ordinal)];
}

}  // namespace tarvex
