// The collection of serial input into blocks, shared by serial receivers
// (their input) and duplex serial senders (their peer's answers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvex {

class TLazSerial;

// A piece read of this length or more is dropped: without line mode it ends
// the collection, in line mode it starts the drop of its whole line.
constexpr size_t kSerialPieceLimit = 65535;

// What one receive event gave.
struct TSerialInput {
  std::string Block;     // "" for none
  uint64_t Dropped = 0;  // bytes of an over-long line whose end came now
};

// Collects the receive events of one port. Main thread.
class TSerialCollector {
 public:
  // Collects what one receive event of port brings: in line mode one line,
  // otherwise the pieces that follow each other with no longer pause than
  // the time of a few characters on the line, for at most rcvTimeOutMs
  // (checked after each piece; a negative time counts as 0). In line mode
  // an over-long line is dropped through its line end, over as many events
  // as its bytes take to come; the event that brings its end tells its size.
  TSerialInput Collect(TLazSerial& port, int32_t rcvTimeOutMs);
  // Ends an over-long line whose end will not come (its port closed or
  // opened anew): the bytes dropped of it, 0 when none was being dropped.
  uint64_t EndDrop();

 private:
  std::optional<uint64_t> dropping_;  // bytes dropped of an over-long line so far
};

}  // namespace tarvex
