// The real daemon as an HTTP server for the benchmarks: HTTP server
// receivers on 127.0.0.1, every POST body handed on to one UDP client
// sender whose peer is a sink of the benchmark's own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace tarvex::bench {

// One HTTP server receiver of the daemon on 127.0.0.1.
struct THttpReceiver {
  int Port = 0;
  std::string Root;  // HttpRoot: the files GET serves
  // Over TLS when Cert is set: the PEM certificate, its key and the key's
  // password.
  std::string Cert, Key, KeyPw;
};

// The sender's peer: counts the datagrams it gets and keeps those that
// begin with keptPrefix.
class TUdpSink {
 public:
  explicit TUdpSink(std::string keptPrefix = "");
  ~TUdpSink();
  TUdpSink(const TUdpSink&) = delete;
  TUdpSink& operator=(const TUdpSink&) = delete;
  int Port() const;
  int64_t Count() const { return count_.load(); }
  std::vector<std::string> Kept() const;

 private:
  TFd fd_;
  const std::string prefix_;
  std::atomic<int64_t> count_{0};
  mutable std::mutex m_;
  std::vector<std::string> kept_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Starts the daemon beside this benchmark with its relay.ini in dir: the
// receivers, and one UDP sender to sinkPort. cpus: the CPU list the daemon
// runs on (taskset's form), empty for any. Its console lines holding one of
// markers are counted (TChild::Count).
std::unique_ptr<TChild> StartHttpRelay(const std::string& dir, const std::vector<THttpReceiver>& receivers,
                                       int sinkPort, const std::vector<std::string>& markers,
                                       const std::string& cpus = "");

// Waits until a plain receiver on port answers GET of path with 200; false
// after timeoutMs.
bool WaitServing(int port, const std::string& path, int timeoutMs);

// Pins this process (and the threads it starts after) to cpus (taskset's
// list form, e.g. "4-7" or "2,3"); false when the list is not valid.
bool PinSelf(const std::string& cpus);

// The milliseconds from a to now.
double MsSince(int64_t aNs);

}  // namespace tarvex::bench
