// Shared pieces of the relay tests: the plug-in libraries built beside the
// tests, the shape of a traffic line, a receiver or sender configuration on
// 127.0.0.1, and the process-wide log queue the relay writes its lines to.
#pragma once

#include <cctype>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/datadefs_common.h"
#include "common/proxy_datadefs.h"
#include "common/worker_thread.h"
#include "relay/endpoint.h"
#include "support/serve_queue.h"
#include "support/stamped_udp.h"

namespace tarvex::test {

// The path of the test plug-in lib<name>.so.
inline std::string PluginPath(const std::string& name) {
  return std::string(TARVEX_BIN_DIR) + "/lib" + name + ".so";
}

// True when text starts with a time "hh:nn:ss,zzz".
inline bool StartsWithTrafficTime(const std::string& text) {
  static const char kShape[] = "99:99:99,999";
  if (text.size() < 12) return false;
  for (size_t i = 0; i < 12; ++i)
    if (kShape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != kShape[i]) return false;
  return true;
}

// An endpoint on 127.0.0.1 with hex traffic lines, everything else default.
inline TConfigData RelayConfig(TIpProtocol protocol, bool server, int port) {
  TConfigData c;
  InitConfigData(c);
  c.Protocol = protocol;
  c.bIpServer = server;
  c.IpPort = port;
  c.bLogHex = true;
  return c;
}

// Opens and empties the log queue, with traffic times as "hh:nn:ss,zzz".
// Main (test) thread, before any relay thread runs.
inline void ResetLogQueue() {
  LogFormatSettings.LongTimeFormat = "hh:nn:ss,zzz";
  LogQueue.Open();
  LogQueue.Clear();
}

// Whether a queued log line contains text. Any thread.
inline bool LogHasLine(const std::string& text) {
  auto locked = LogQueue.LockList();
  for (auto& l : locked.Items())
    if (l->Msg.find(text) != std::string::npos) return true;
  return false;
}

// How many queued log lines contain text. Any thread.
inline size_t CountLogLines(const std::string& text) {
  auto locked = LogQueue.LockList();
  size_t n = 0;
  for (auto& l : locked.Items())
    if (l->Msg.find(text) != std::string::npos) ++n;
  return n;
}

// An endpoint whose deliveries wait at a gate until the test opens it, as a
// peer that takes its time: it shows what a worker holds while it delivers.
class TGateEndpoint : public TDeliveringEndpoint {
 public:
  TGateEndpoint() : TDeliveringEndpoint(TEndpointContext{}) {}
  bool Open() override { return true; }
  bool IsOpen() const override { return true; }
  void Close() override {}
  TDelivery Deliver(const TIpData& block) override {
    std::unique_lock<std::mutex> lk(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    --waiting_;
    delivered_.push_back(block.Data);
    return TDelivery{TOutcome::Delivered};
  }
  // Deliveries waiting at the gate now.
  int Waiting() {
    std::lock_guard<std::mutex> g(m_);
    return waiting_;
  }
  std::vector<std::string> Delivered() {
    std::lock_guard<std::mutex> g(m_);
    return delivered_;
  }
  void OpenGate() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
  std::vector<std::string> delivered_;
};

// Ten blocks through a first worker, which is replaced as its owner
// replaces it (told to end, a new one started at once) as soon as its last
// block reached the peer, then ten through the second. queue adds blocks
// where the workers take them; returns the twenty arrivals at peerFd (a
// StampedUdpSocket), fewer when some did not come within 10 s.
inline std::vector<TStamped> AcrossAReplacement(int peerFd,
                                                const std::function<std::shared_ptr<TWorkerThread>()>& make,
                                                const std::function<void(const std::vector<std::string>&)>& queue) {
  std::vector<TStamped> got;
  for (const char* run : {"a", "b"}) {
    std::vector<std::string> blocks;
    for (int i = 0; i < 10; ++i) blocks.push_back(run + std::to_string(i));
    queue(blocks);
    const auto thread = make();
    thread->Start();
    for (int i = 0; i < 10; ++i) {
      TStamped s = ReceiveStamped(peerFd, 10000);
      if (s.Data.empty()) return got;
      got.push_back(std::move(s));
    }
    thread->Terminate();
  }
  return got;
}

}  // namespace tarvex::test
