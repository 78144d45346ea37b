// Helpers for the HTTP server tests: a recorder of a daemon's events, a
// daemon started on 127.0.0.1 with a free port, and a raw client that sends
// bytes and reads the answer until the server ends the connection.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ip_text.h"
#include "net/http_daemon.h"
#include "net/http_tls_context.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tarvex::test {

// Everything a daemon reported. Its events arrive on several threads.
class THttpRecorder {
 public:
  void Watch(TTCPHttpDaemon& d) {
    d.OnLogNotify = [this](TWorkerThread* sender, PLogListEntry log) {
      std::lock_guard<std::mutex> g(m_);
      lines_.push_back(log->Msg);
      levels_.push_back(log->Level);
      senders_.push_back(sender);
    };
    d.OnHttpDataRecvd = [this](TWorkerThread*, const std::string& body) {
      std::unique_lock<std::mutex> lock(m_);
      released_.wait(lock, [this] { return !hold_; });
      bodies_.push_back(body);
      return true;
    };
    d.OnSslError = [this](TWorkerThread*) {
      std::lock_guard<std::mutex> g(m_);
      ++sslErrors_;
    };
  }
  // While held, every body waits in its handler (which stays busy).
  void HoldBodies(bool hold) {
    {
      std::lock_guard<std::mutex> g(m_);
      hold_ = hold;
    }
    released_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> g(m_);
    return bodies_;
  }
  int SslErrors() {
    std::lock_guard<std::mutex> g(m_);
    return sslErrors_;
  }
  // Every line came at lvError with sender as its sender.
  bool AllErrorsFrom(TWorkerThread* sender) {
    std::lock_guard<std::mutex> g(m_);
    for (size_t i = 0; i < lines_.size(); ++i)
      if (levels_[i] != lvError || senders_[i] != sender) return false;
    return true;
  }
  bool WaitLine(const std::string& text, int timeoutMs = 10000) {
    return WaitUntil([&] { return HasLine(text); }, timeoutMs);
  }
  bool HasLine(const std::string& text) {
    std::lock_guard<std::mutex> g(m_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex m_;
  std::condition_variable released_;
  bool hold_ = false;
  std::vector<std::string> lines_;
  std::vector<TLogLevel> levels_;
  std::vector<TWorkerThread*> senders_;
  std::vector<std::string> bodies_;
  int sslErrors_ = 0;
};

// HTTP server settings on 127.0.0.1 with a free port.
inline THttpServerConfig LoopbackHttpConfig() {
  THttpServerConfig c;
  uint32_t ip = 0;
  TextToIp("127.0.0.1", ip);
  c.ListenAddr = static_cast<int32_t>(ip);
  c.ListenPort = 0;
  return c;
}

// A started daemon whose events rec records; waits until it listens.
inline std::shared_ptr<TTCPHttpDaemon> StartHttpDaemon(const THttpServerConfig& config, THttpRecorder& rec,
                                                       const THttpLimits& limits = {}) {
  auto d = TTCPHttpDaemon::Create(config, limits,
                                  config.Https ? std::make_shared<const TTlsServerContext>(config) : nullptr);
  rec.Watch(*d);
  EXPECT_TRUE(d->Start());
  EXPECT_TRUE(WaitUntil([&] { return d->LocalPort() != 0 || d->Finished(); }));
  return d;
}

// Ends the daemon and waits for its thread.
inline void StopHttpDaemon(const std::shared_ptr<TTCPHttpDaemon>& d) {
  if (!d) return;
  d->Terminate();
  EXPECT_TRUE(d->WaitFor(30000));
}

// A daemon on 127.0.0.1 started with the settings and bounds the test set
// before Start(), stopped at the end.
class THttpDaemonFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    StopHttpDaemon(daemon);
    daemon.reset();
  }
  void Start() {
    daemon = StartHttpDaemon(config, rec, limits);
    port = daemon->LocalPort();
    ASSERT_NE(port, 0);
  }

  TTempDir dir;
  THttpServerConfig config = LoopbackHttpConfig();
  THttpLimits limits;
  THttpRecorder rec;
  std::shared_ptr<TTCPHttpDaemon> daemon;
  int port = 0;
};

// Reads until the peer ends the stream (or timeoutMs passes).
inline std::string ReadToEnd(int fd, int timeoutMs = 20000, bool* ended = nullptr) {
  std::string out;
  char buf[65536];
  if (ended) *ended = false;
  while (WaitReadable(fd, timeoutMs)) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (ended) *ended = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends total bytes in pieces of piece bytes, one piece every intervalMs on
// an absolute schedule, through write(offset, count), until all are sent,
// a write fails or the server ends the connection on fd (it becomes
// readable; -1: not watched, as for TLS, where the server's session tickets
// make it readable). Returns the bytes sent; *cut tells whether the server
// ended the connection first.
template <class TWrite>
size_t SendPaced(int fd, size_t total, size_t piece, int intervalMs, TWrite write, bool* cut) {
  const auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  *cut = false;
  for (int i = 0; sent < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<int64_t>(i) * intervalMs));
    if (fd >= 0 && WaitReadable(fd, 0)) break;
    const size_t n = std::min(piece, total - sent);
    if (!write(sent, n)) break;
    sent += n;
  }
  if (sent < total) *cut = true;
  return sent;
}

// Sends request on a new connection and gives everything the server sent
// until it ended the connection.
inline std::string RawHttp(int port, const std::string& request) {
  TFd fd = TcpConnect(port);
  EXPECT_TRUE(fd.Valid());
  SendAll(fd.Get(), request);
  return ReadToEnd(fd.Get());
}

}  // namespace tarvex::test
