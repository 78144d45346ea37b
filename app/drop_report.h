// The lines that report what the bounded queues dropped (LogQueue, the
// sender queues, ReturnList, IpcMsgList, the logger's queue): for each
// queue at most one line a second, at the latest a second after its last
// drop, and once more at shutdown. The main loop writes them itself, so a
// full LogQueue cannot drop the line that reports it. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tarvex {

class TDropReport {
 public:
  // Gives the drops counted since its last call.
  using TTake = std::function<uint64_t()>;
  // Makes the line for a number of drops.
  using TText = std::function<std::string(uint64_t)>;

  // One more queue to watch.
  void Watch(TTake take, TText text);
  // Takes the new drops of every queue and gives the lines that are due at
  // nowMs; final: every queue with drops not yet reported gets its line.
  std::vector<std::string> Due(int64_t nowMs, bool final);

  static constexpr int64_t kEveryMs = 1000;

 private:
  struct TSource {
    TTake Take;
    TText Text;
    uint64_t Pending = 0;
    int64_t LastLineMs = std::numeric_limits<int64_t>::min() / 2;
  };
  std::vector<TSource> sources_;
};

}  // namespace tarvex
