// The bound on the request bytes one HTTP server holds: heads being read,
// bodies admitted (by their declared length, before they are read) and
// complete requests waiting for or with a handler.
//
// Shared by a server and the servers that replace it, which serve in turns:
// only the thread whose turn it is touches it.
#pragma once

#include <cstdint>

namespace tarvex {

class THttpRoom {
 public:
  explicit THttpRoom(int64_t bound) : bound_(bound) {}
  int64_t Bound() const { return bound_; }
  int64_t Used() const { return used_; }
  bool Full() const { return used_ >= bound_; }
  // Takes n bytes when they fit; false (nothing taken) when they do not.
  bool TryTake(int64_t n) {
    if (n > 0 && used_ + n > bound_) return false;
    used_ += n;
    return true;
  }
  // Counts bytes already read (a head's: checked to fit before the read).
  void Take(int64_t n) { used_ += n; }
  void Give(int64_t n) { used_ -= n; }

 private:
  const int64_t bound_;
  int64_t used_ = 0;
};

}  // namespace tarvex
