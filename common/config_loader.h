// Reads the relay's configuration file into the configuration globals and
// into one receiver or sender entry per configured endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/serial_port.h"

namespace tarvex {

class TIniFile;

// Most receivers, and most senders, one file may define. Far beyond what a
// relay opens; it stops a mistyped count from exhausting memory.
constexpr int32_t kMaxConfiguredEndpoints = 65535;

// Sets LogAct, CtrlIp, CtrlPort, CtrlAct, NoOfReceivers, NoOfSenders and
// ConfigLogProps, may create the log directory, and appends the entries to
// ReceiverList and SenderList in the order of their numbers. Returns why
// logging was switched off when the log directory cannot be had ("" when it
// was not), naming the path and the system's reason.
// Throws std::runtime_error when the file cannot be read, is no relay
// configuration (it holds a NUL byte, or has content but no "[section]"
// line; an empty file is one) or a count is above kMaxConfiguredEndpoints.
// notes, when given, receives one line for each thing the file says that
// is not taken as written, naming the file, section and key: a key or
// section that nothing reads, a section beyond its count, a value that an
// integer or Boolean key cannot take (and what is taken instead), a
// repeated section or key, a line without "=" or before the first section.
// None of these refuses the file: files written for other versions run.
// Main thread, before any endpoint thread exists.
std::string LoadConfiguration(const std::string& fileName, std::vector<std::string>* notes = nullptr);

// Stores the seven serial settings of section "Serial_R_<n>" (isReceiver) or
// "Serial_S_<n>" on port, without a range check. Main thread, port closed.
void LoadSerialSettings(TSerialPort& port, const TIniFile& ini, int32_t n, bool isReceiver);

// The loader's lenient IPv4 conversion: the first four "."-separated parts
// as decimal numbers (a part that is not one counts as 0), first octet most
// significant, in wrapping 32-bit arithmetic; a host name gives 0. Any thread.
int32_t ConfigIpToNumber(const std::string& text);

}  // namespace tarvex
