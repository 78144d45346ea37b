// The collection of serial input into blocks, shared by serial receivers
// (their input) and duplex serial senders (their peer's answers).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarvex {

class TLazSerial;

// A piece read of this length or more is dropped: without line mode it ends
// the collection, in line mode it starts the drop of its whole line.
constexpr size_t kSerialPieceLimit = 65535;

// The longest a line mode event keeps the main thread: the lines waiting
// beyond it come with the port's next event.
constexpr int64_t kSerialLineSliceMs = 10;

// Where one receive event's input goes, as it is taken. Main thread.
struct TSerialSink {
  // A block: one line in line mode, else the collected pieces. Never empty.
  std::function<void(const std::string& block)> Block;
  // The bytes of an over-long line, once its end came.
  std::function<void(uint64_t bytes)> Dropped;
};

// Collects the receive events of one port. Main thread.
class TSerialCollector {
 public:
  // Takes what one receive event of port brings. In line mode: every line
  // already complete, each a block of its own in its order, without waiting
  // for more and for at most kSerialLineSliceMs (the rest waits for the next
  // event); an over-long line is dropped through its line end, over as many
  // events as its bytes take to come, and the event that brings its end
  // tells its size. Otherwise one block: the pieces that follow each other
  // with no longer pause than the time of a few characters on the line, for
  // at most rcvTimeOutMs (checked after each piece; a negative time counts
  // as 0).
  void Collect(TLazSerial& port, int32_t rcvTimeOutMs, const TSerialSink& sink);
  // Ends an over-long line whose end will not come (its port closed or
  // opened anew): the bytes dropped of it, 0 when none was being dropped.
  uint64_t EndDrop();

 private:
  void CollectLines(TLazSerial& port, const TSerialSink& sink);
  void CollectBlock(TLazSerial& port, int32_t rcvTimeOutMs, const TSerialSink& sink);

  std::optional<uint64_t> dropping_;  // bytes dropped of an over-long line so far
};

}  // namespace tarvex
