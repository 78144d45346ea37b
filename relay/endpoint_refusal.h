// How every endpoint that is refused or cannot open tells the operator so:
// a bad configured value, a local name that does not resolve, TLS files
// that do not load, a bind, listen or connect that fails, a serial device
// that does not open or refuses its settings, an IPC start that fails.
// One line per distinct reason, not one at every 5 s check: it names the
// endpoint, what it tried and the system's reason, and ends
// "; stays closed". The check keeps trying where trying again can help;
// one line tells when the endpoint opens after all. The lines stand whole
// on the console, so that a file's path or a name is never cut.
//
// Threads: the main thread only. A failure found on another thread is
// posted to the main thread (MainQueue) and reported there.
#pragma once

#include <string>
#include <vector>

namespace tarvex {

class TEndpointRefusal {
 public:
  // prefix: "RECEIVER_n: " or "SENDER_n: ", before every line.
  explicit TEndpointRefusal(std::string prefix) : prefix_(std::move(prefix)) {}

  // The endpoint stays closed for reason. When the reason is new: first
  // the lines that monitors know for this failure (known, each whole as
  // given, such as "RECEIVER_0: Error"), then the rule's line. True when
  // it told.
  bool Refuse(const std::string& reason, const std::vector<std::string>& known = {});
  // The endpoint opened: a line when it had been refused.
  void Opened();
  bool Refused() const { return !reason_.empty(); }

  // The line that tells a refused endpoint has opened, after the prefix.
  static constexpr const char* kOpenedText = "opened after all";

 private:
  const std::string prefix_;
  std::string reason_;  // the reason last told; empty while not refused
};

}  // namespace tarvex
