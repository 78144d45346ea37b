// Configuration files for the end-to-end relay tests: receivers and senders
// on 127.0.0.1, written into a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/sanitized.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "test_relay_support.h"

namespace tarvex::test {

struct TRelayEndpoint {
  int Protocol = 0;  // 0 UDP, 1 TCP, 4 HTTP
  bool Server = false;
  int Port = 0;
  // Further keys; those starting with "Http" go to the endpoint's HTTP section.
  std::map<std::string, std::string> Keys;
};

// Writes relay.ini into dir and returns its path; general: further lines
// of the section General.
inline std::string WriteRelayIni(const TTempDir& dir, const std::vector<TRelayEndpoint>& receivers,
                                 const std::vector<TRelayEndpoint>& senders, const std::string& general = "") {
  std::string ini = "[General]\nNoOfReceivers=" + std::to_string(receivers.size()) +
                    "\nNoOfSenders=" + std::to_string(senders.size()) + "\n" + general;
  auto section = [&ini](const std::string& name, const std::string& httpName, const TRelayEndpoint& e) {
    ini += "[" + name + "]\nProtocol=" + std::to_string(e.Protocol) + "\nbIpServer=" + (e.Server ? "1" : "0") +
           "\nIpAddr=127.0.0.1\nIpPort=" + std::to_string(e.Port) + "\n";
    std::string http;
    for (const auto& [k, v] : e.Keys) (k.rfind("Http", 0) == 0 ? http : ini) += k + "=" + v + "\n";
    if (!http.empty()) ini += "[" + httpName + "]\n" + http;
  };
  for (size_t i = 0; i < receivers.size(); ++i)
    section("Receiver_" + std::to_string(i + 1), "Receiver_Http_" + std::to_string(i + 1), receivers[i]);
  for (size_t i = 0; i < senders.size(); ++i)
    section("Sender_" + std::to_string(i + 1), "Sender_HTTP_" + std::to_string(i + 1), senders[i]);
  return dir.WriteFile("relay.ini", ini);
}

// True when the daemon's output shows no sanitizer report (the sanitizer
// builds run the tests with the daemon built the same way).
template <class TDaemon>
bool NoSanitizerReport(TDaemon& d) {
  return d.Output().find("Sanitizer") == std::string::npos;
}

// Ends the daemon with SIGTERM, as an operator would: it exits with 0
// within its budget (stretched under the sanitizers).
inline void ExpectCleanStop(TDaemonProcess& d) {
  const auto stop = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(d.WaitExit(60000, &status)) << d.Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LE(std::chrono::steady_clock::now() - stop, std::chrono::seconds(kSanitized ? 20 : 10));
}

// Whether the daemon printed a whole traffic line: its time, then rest.
inline bool HasTrafficLine(TDaemonProcess& d, const std::string& rest) {
  for (const auto& l : d.Lines())
    if (StartsWithTrafficTime(l) && l.substr(12) == rest) return true;
  return false;
}

inline bool WaitTrafficLine(TDaemonProcess& d, const std::string& rest) {
  return WaitUntil([&] { return HasTrafficLine(d, rest); }, 10000);
}

// The sum of the numbers right after prefix in the lines that start with
// it and hold what ("SENDER_0: 3 blocks not delivered").
inline long SumOfCounts(TDaemonProcess& d, const std::string& prefix, const std::string& what) {
  long n = 0;
  for (const auto& l : d.Lines())
    if (l.rfind(prefix, 0) == 0 && l.find(what) != std::string::npos) n += std::stol(l.substr(prefix.size()));
  return n;
}

constexpr const char* kStarted = "======== start listeners + senders ========";

}  // namespace tarvex::test
