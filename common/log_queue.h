// LogQueue's kind: the console lines waiting for the main thread, bounded by
// bytes. The bytes count the lines that wait and those that the main loop
// has taken out and not yet written, so a slow console or disk cannot let
// the lines in hand pile up beside a full queue.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "common/datetime.h"
#include "common/thread_list.h"

namespace tarvex {

// One finished console line waiting for the main thread.
struct TLogData {
  TDateTime Time = 0;
  std::string Msg;
  bool Whole = false;  // shown whole on the console too, never cut
};
using PLogData = std::unique_ptr<TLogData>;

// The lines that the main loop took out; their bytes count against the
// bound until this goes.
class TTakenLogLines {
 public:
  TTakenLogLines(class TLogQueue& queue, std::deque<PLogData> lines, std::size_t bytes)
      : Lines(std::move(lines)), queue_(queue), bytes_(bytes) {}
  ~TTakenLogLines();
  TTakenLogLines(const TTakenLogLines&) = delete;
  TTakenLogLines& operator=(const TTakenLogLines&) = delete;

  std::deque<PLogData> Lines;

 private:
  TLogQueue& queue_;
  std::size_t bytes_;
};

class TLogQueue : public TThreadList<PLogData> {
 public:
  // 16 MiB of lines waiting or in hand.
  static constexpr std::size_t kMaxBytes = 16u << 20;

  // Appends a line, dropping (and counting) the oldest while the line does
  // not fit beside the others; a line larger than the bound is taken whole
  // once nothing waits, and then stays until the main loop takes it (a line
  // that does not fit beside it is dropped instead). Nothing when the queue
  // is released. Any thread.
  void AddLine(PLogData line);
  // Takes every waiting line out. Main thread.
  TTakenLogLines TakeAll();

  // These keep the byte count; the list's own ones must not be used.
  bool PopFront(PLogData& out);
  void Clear();
  void Release();
  // Bytes of the lines waiting and in hand. Any thread.
  std::size_t Bytes();

 private:
  friend class TTakenLogLines;
  void Written(std::size_t bytes);

  std::size_t bytes_ = 0;  // under the list's lock
};

}  // namespace tarvex
