#include "relay/serial_input.h"

#include <algorithm>

#include "common/datetime.h"
#include "common/lazserial.h"

namespace tarvex {
namespace {

// How long the line may stay quiet inside one block: three characters at
// the port's speed, at least 2 ms. A real line delivers a message a few
// bytes at a time; this keeps them together without waiting for more.
int64_t QuietGapMs(const TLazSerial& port) {
  const auto dev = port.Device();
  if (!dev) return 0;
  const TSerialLineSettings& line = dev->Line();
  const int64_t ms = 3LL * SerialBitsPerChar(line) * 1000 / std::max<uint32_t>(line.Bps, 1);
  return std::max<int64_t>(ms, 2);
}

}  // namespace

void TSerialCollector::Collect(TLazSerial& port, int32_t rcvTimeOutMs, const TSerialSink& sink) {
  if (port.LineMode())
    CollectLines(port, sink);
  else
    CollectBlock(port, rcvTimeOutMs, sink);
}

// A device sending a line every few milliseconds would fall behind for good
// if each event took one line and the next had to wait for the main loop's
// next pass; so an event takes all that is complete, within its time slice.
void TSerialCollector::CollectLines(TLazSerial& port, const TSerialSink& sink) {
  const int64_t start = MonotonicMs();
  while (MonotonicMs() - start < kSerialLineSliceMs && port.DataAvailable(0)) {
    std::string line;
    uint64_t dropped = 0;
    try {
      std::string piece = port.ReadData();
      if (dropping_) {
        // The rest of an over-long line: relayed, it would pass for a line
        // of its own. A piece shorter than the limit ends with the line end.
        *dropping_ += piece.size();
        if (piece.size() < kSerialPieceLimit) dropped = EndDrop();
      } else if (piece.size() >= kSerialPieceLimit) {
        dropping_ = piece.size();
      } else {
        line = std::move(piece);  // an empty line gives no block
      }
    } catch (...) {
      // A piece that cannot be taken is skipped; the time slice still holds.
    }
    if (dropped > 0 && sink.Dropped) sink.Dropped(dropped);
    if (!line.empty() && sink.Block) sink.Block(line);
  }
}

void TSerialCollector::CollectBlock(TLazSerial& port, int32_t rcvTimeOutMs, const TSerialSink& sink) {
  const int64_t limit = std::max<int32_t>(rcvTimeOutMs, 0);
  const int64_t start = MonotonicMs();
  const int64_t gap = QuietGapMs(port);
  std::string block;
  for (bool first = true;; first = false) {
    const int64_t left = limit - (MonotonicMs() - start);
    const int64_t wait = first ? 0 : std::clamp<int64_t>(std::min(gap, left), 0, gap);
    if (!port.DataAvailable(static_cast<int>(wait))) break;
    try {
      const std::string piece = port.ReadData();
      if (piece.empty() || piece.size() >= kSerialPieceLimit) break;
      block += piece;
    } catch (...) {
      // A piece that cannot be taken is skipped; the time limit still holds.
    }
    if (MonotonicMs() - start > limit) break;
  }
  if (!block.empty() && sink.Block) sink.Block(block);
}

uint64_t TSerialCollector::EndDrop() {
  const uint64_t dropped = dropping_.value_or(0);
  dropping_.reset();
  return dropped;
}

}  // namespace tarvex
