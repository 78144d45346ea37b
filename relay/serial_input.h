// The collection of serial input into blocks, shared by serial receivers
// (their input) and duplex serial senders (their peer's answers).
#pragma once

#include <cstdint>
#include <string>

namespace tarvex {

class TLazSerial;

// Pieces of one block larger than this are dropped, ending the collection.
constexpr size_t kSerialPieceLimit = 65535;

// Collects what one receive event of port brings: in line mode one line,
// otherwise the pieces that follow each other with no longer pause than the
// time of a few characters on the line, for at most rcvTimeOutMs (checked
// after each piece; a negative time counts as 0). Main thread.
std::string CollectSerialInput(TLazSerial& port, int32_t rcvTimeOutMs);

}  // namespace tarvex
