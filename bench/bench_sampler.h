// The process's thread count and resident memory, sampled while a
// benchmark runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace tarvex::bench {

// One field ("Threads", "VmRSS", "VmHWM") of /proc/self/status, as a number.
inline long ProcStatus(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  }
  return -1;
}

// Samples the thread count and resident memory until stopped.
class TSampler {
 public:
  TSampler() : t_([this] {
      while (!stop_) {
        peakThreads_ = std::max(peakThreads_.load(), ProcStatus("Threads"));
        peakRssKb_ = std::max(peakRssKb_.load(), ProcStatus("VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }) {}
  ~TSampler() {
    stop_ = true;
    t_.join();
  }
  long PeakThreads() const { return peakThreads_; }
  long PeakRssKb() const { return peakRssKb_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peakThreads_{0};
  std::atomic<long> peakRssKb_{0};
  std::thread t_;
};

}  // namespace tarvex::bench
