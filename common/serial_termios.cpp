// This file speaks termios2 (the kernel's own structure, which carries any
// speed), so it must not include <termios.h>, whose struct termios clashes
// with the kernel headers.
#include "common/serial_termios.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvex {
namespace {

// The fixed speed constants for each nonzero speed of the stored speed table; speed 0 has no
// entry.
constexpr std::array<std::pair<uint32_t, unsigned>, 30> kFixedRates = {{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
}};

// The fixed constant of a speed, or BOTHER for the arbitrary-rate interface.
unsigned SpeedCode(uint32_t bps) {
  for (const auto& [rate, code] : kFixedRates)
    if (rate == bps) return code;
  // Any speed not in the table gets BOTHER, and the kernel then takes the rate from c_ispeed and
  // c_ospeed, which ApplySerialLine always sets.
  return BOTHER;
}

tcflag_t SizeFlag(int dataBits) {
  switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    // Any other count, 8 included, gives eight data bits.
    default: return CS8;
  }
}

tcflag_t ParityFlags(TSerialParity p) {
  switch (p) {
    case TSerialParity::Odd: return PARENB | PARODD;
    case TSerialParity::Even: return PARENB;
    // Mark and space are stick parity: CMSPAR fixes the parity bit, and PARODD chooses 1 (mark)
    // rather than 0 (space).
    case TSerialParity::Mark: return PARENB | CMSPAR | PARODD;
    case TSerialParity::Space: return PARENB | CMSPAR;
    default: return 0;
  }
}

const char* ParityName(TSerialParity p) {
  switch (p) {
    case TSerialParity::Odd: return "odd";
    case TSerialParity::Even: return "even";
    case TSerialParity::Mark: return "mark";
    case TSerialParity::Space: return "space";
    default: return "no";
  }
}

const char* FlowName(TSerialFlow f) {
  switch (f) {
    case TSerialFlow::XonXoff: return "XON/XOFF";
    case TSerialFlow::Hardware: return "hardware";
    default: return "no";
  }
}

std::string SystemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// What the driver changed of the asked settings, as the reason of the
// refusal; empty when it kept everything.
std::string Difference(const termios2& asked, const termios2& got, const TSerialLineSettings& line) {
  const std::string prefix = "the device does not take ";
  // Fields are compared in this order, and only the first one that differs is reported.
  if ((got.c_cflag & CSIZE) != (asked.c_cflag & CSIZE)) return prefix + std::to_string(line.DataBits) + " data bits";
  if ((got.c_cflag & (PARENB | PARODD | CMSPAR)) != (asked.c_cflag & (PARENB | PARODD | CMSPAR)))
    return prefix + ParityName(line.Parity) + " parity";
  if ((got.c_cflag & CSTOPB) != (asked.c_cflag & CSTOPB)) return prefix + std::to_string(line.StopBits) + " stop bits";
  if ((got.c_cflag & CRTSCTS) != (asked.c_cflag & CRTSCTS) ||
      (got.c_iflag & (IXON | IXOFF)) != (asked.c_iflag & (IXON | IXOFF)))
    return prefix + FlowName(line.Flow) + " flow control";
  // Example: asking 4000000 of a driver that settles at 3000000 gives "the device does not take
  // the speed 4000000 (it runs at 3000000)".
  if (got.c_ospeed != line.Bps || got.c_ispeed != line.Bps)
    return prefix + "the speed " + std::to_string(line.Bps) + " (it runs at " + std::to_string(got.c_ospeed) + ")";
  return "";
}

}  // namespace

TSerialFlags SerialLineFlags(const TSerialLineSettings& line) {
  TSerialFlags f;
  // CLOCAL: the modem lines neither gate the open nor hang the port up.
  f.Cflag = CREAD | CLOCAL | SizeFlag(line.DataBits) | ParityFlags(line.Parity) | SpeedCode(line.Bps);
  // Any stop count but 2 leaves CSTOPB clear, giving one stop bit.
  if (line.StopBits == 2) f.Cflag |= CSTOPB;
  if (line.Flow == TSerialFlow::Hardware) f.Cflag |= CRTSCTS;
  if (line.Flow == TSerialFlow::XonXoff) f.Iflag |= IXON | IXOFF;
  return f;
}

bool ApplySerialLine(int fd, const TSerialLineSettings& line, std::string* error) {
  termios2 t{};
  // Also reads the current flags, so the bits this code does not touch keep their values; on a
  // descriptor that is not a tty the call fails.
  if (ioctl(fd, TCGETS2, &t) != 0) {
    *error = SystemError("not a serial device");
    return false;
  }
  // Raw mode: no CR or LF translation, no break or parity marking, no echo, no signals and no
  // canonical editing, so bytes pass through unchanged.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                      IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Every field SerialLineFlags may set is cleared first, CBAUD and CIBAUD included, so that only
  // its speed code counts; HUPCL is cleared so that closing does not drop the modem lines.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | CIBAUD | HUPCL);
  const TSerialFlags f = SerialLineFlags(line);
  t.c_cflag |= f.Cflag;
  t.c_iflag |= f.Iflag;
  t.c_ispeed = t.c_ospeed = line.Bps;
  // A blocking read returns as soon as one byte waits, with no inter-byte timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &t) != 0) {
    *error = SystemError("settings refused");
    return false;
  }
  // Read back because the driver may accept the call yet keep other values, which Difference then
  // names.
  termios2 got{};
  if (ioctl(fd, TCGETS2, &got) != 0) {
    *error = SystemError("settings cannot be read back");
    return false;
  }
  *error = Difference(t, got, line);
  return error->empty();
}

}  // namespace tarvex
