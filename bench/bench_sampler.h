// A process's thread count and resident memory (this process's or a child
// daemon's), sampled while a benchmark runs.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace tarvex::bench {

// One field ("Threads", "VmRSS", "VmHWM") of /proc/<pid>/status (pid 0:
// this process), as a number; -1 when the field or the process is gone.
inline long ProcStatus(const char* key, pid_t pid = 0) {
  std::ifstream f(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  }
  return -1;
}

// Samples the thread count and resident memory of process pid (0: this
// one) every 10 ms until stopped.
class TSampler {
 public:
  explicit TSampler(pid_t pid = 0) : pid_(pid), t_([this] {
      while (!stop_) {
        peakThreads_ = std::max(peakThreads_.load(), ProcStatus("Threads", pid_));
        peakRssKb_ = std::max(peakRssKb_.load(), ProcStatus("VmRSS", pid_));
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
  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peakThreads_{0};
  std::atomic<long> peakRssKb_{0};
  std::thread t_;
};

}  // namespace tarvex::bench
