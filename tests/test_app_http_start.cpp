// The real daemon with an HTTP receiver that is posted to from the moment
// it listens, while the rest of the start is still under way: every body
// is either refused or kept for the sender, whose peer is away at first.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "test_app_relay_config.h"
#include "test_net_http_peers.h"

using namespace tarvex::test;

namespace {

constexpr const char* k200 = "HTTP/1.0 200\r\n\r\n";

// Posts numbered bodies to port from several threads, each as soon as a
// connection is taken, until told to stop; keeps the bodies answered 200.
class TEarlyPosters {
 public:
  TEarlyPosters(int port, int threads) {
    for (int t = 0; t < threads; ++t)
      threads_.emplace_back([this, port, t] {
        for (int i = 0; !stop_.load();) {
          TFd fd = TcpConnect(port);
          if (!fd.Valid()) {  // not listening yet: again in a moment
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          const std::string body = "<" + std::to_string(t) + "." + std::to_string(i++) + ">";
          SendAll(fd.Get(), "POST /in HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
          const std::string answer = ReadToEnd(fd.Get());
          std::lock_guard<std::mutex> g(mutex_);
          ++answers_;
          if (answer == k200) kept_.push_back(body);
        }
      });
  }
  ~TEarlyPosters() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  size_t Answers() {
    std::lock_guard<std::mutex> g(mutex_);
    return answers_;
  }
  std::vector<std::string> Kept() {
    std::lock_guard<std::mutex> g(mutex_);
    return kept_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  size_t answers_ = 0;
  std::vector<std::string> kept_;
  std::vector<std::thread> threads_;
};

// The HTTP receiver comes first; a hundred UDP receivers after it make the
// start take a while after it listens. The only sender is a TCP client whose
// peer listens only once the bodies have filled its queue: what was answered
// 200 before the sender existed must not have made way for later bodies.
TEST(HttpStart, EveryBodyAnswered200DuringTheStartReachesTheSender) {
  const auto check = ShortCheckPeriod(300);
  TTempDir dir;
  const int http = FreePort(SOCK_STREAM), out = FreePort(SOCK_STREAM);
  std::vector<TRelayEndpoint> receivers{{4, true, http, {{"HttpUploadAct", "1"}}}};
  for (int i = 0; i < 100; ++i) receivers.push_back({0, true, FreePort(), {}});
  const std::string ini = WriteRelayIni(dir, receivers, {{1, false, out, {}}});
  TEarlyPosters posters(http, 4);
  TDaemonProcess d({"-f", ini});
  // A sanitizer build on a busy host opens the hundred receivers slowly.
  ASSERT_TRUE(d.WaitForLine(kStarted, 60000)) << d.Output();
  // Enough bodies to fill the sender's queue of 101 and be refused beyond.
  ASSERT_TRUE(WaitUntil([&] { return posters.Answers() >= 300; }, 60000)) << d.Output();
  posters.Stop();
  const std::vector<std::string> kept = posters.Kept();
  ASSERT_FALSE(kept.empty());

  TFd listener = TcpListener(out);
  TFd upstream = Accept(listener.Get(), 20000);
  ASSERT_TRUE(upstream.Valid()) << d.Output();
  std::string arrived;
  const auto allThere = [&] {
    for (const auto& body : kept)
      if (arrived.find(body) == std::string::npos) return false;
    return true;
  };
  while (!allThere()) {
    const std::string part = Receive(upstream.Get(), 10000);
    if (part.empty()) break;
    arrived += part;
  }
  std::vector<std::string> missing;
  for (const auto& body : kept)
    if (arrived.find(body) == std::string::npos) missing.push_back(body);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << kept.size() << " bodies answered 200 did not arrive, "
                               << missing.front() << " first\n" << d.Output();
  EXPECT_TRUE(NoSanitizerReport(d)) << d.Output();
}

}  // namespace
