// A pseudo-terminal pair that plays a serial line: the code under test opens
// the terminal end by its path, the test speaks on the master end.
#pragma once

#include <string>

#include "common/unique_fd.h"

namespace tarvex::test {

class TPtyPair {
 public:
  TPtyPair();
  // The path the code under test opens ("" when no pty could be made).
  const std::string& Path() const { return path_; }
  int Master() const { return master_.Get(); }

  // Writes all of data on the master end.
  bool Write(const std::string& data);
  // Reads until n bytes came or timeoutMs passed; what came.
  std::string Read(size_t n, int timeoutMs = 10000);
  // Everything that arrives within ms.
  std::string ReadFor(int ms);
  // Closes the master end: the terminal end hangs up and its path goes.
  void Close() { master_.Reset(); }

 private:
  TFd master_;
  std::string path_;
};

}  // namespace tarvex::test
