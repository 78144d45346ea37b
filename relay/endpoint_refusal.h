// How every endpoint that can be refused tells the operator so: a bad
// configured value, a local name that does not resolve, TLS files that do
// not load. One line per distinct reason, not one at every 5 s check; the
// check keeps trying where trying again can help; one line when the
// endpoint opens after all. The lines stand whole on the console, so that
// a file's path or a name is never cut.
//
// Threads: the owner's (the main thread for an endpoint's Open).
#pragma once

#include <string>

namespace tarvex {

class TEndpointRefusal {
 public:
  // prefix: "RECEIVER_n: " or "SENDER_n: ", before every line.
  explicit TEndpointRefusal(std::string prefix) : prefix_(std::move(prefix)) {}

  // The endpoint stays closed for reason: a line when the reason is new.
  void Refuse(const std::string& reason);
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
