// One request read whole by the server's thread, on its way to a handler
// and back with its answer, and the queue that brings answers back to the
// server's thread.
//
// The server's thread fills the request and submits the job; the handler
// that Begin()s it owns the request and the answer until it pushes the job
// on the completions; the server's thread takes it from there. A job the
// server Cancel()s before a handler began it is never run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace tarvex {


struct THttpJob {
  void* Slot = nullptr;  // where the server keeps its connection; never touched by the handler
  std::string Request;              // the request's bytes, read whole
  std::string PeerName;             // the TLS client certificate's name
  // The answer: its bytes, then (when File is open) FileSize bytes of File.
  std::string Answer;
  TFd File;
  int64_t FileSize = 0;

  // A handler takes the job; false when the server took it back.
  bool Begin() { return Take(kRunning); }
  // The server takes the job back; false when a handler has begun it.
  bool Cancel() { return Take(kCancelled); }

 private:
  static constexpr int kQueued = 0, kRunning = 1, kCancelled = 2;
  bool Take(int to) {
    int from = kQueued;
    return stage_.compare_exchange_strong(from, to);
  }
  std::atomic<int> stage_{kQueued};
};

// Jobs whose answers are made, for the server's thread, which watches
// Fd() (an eventfd, signalled when a push finds none waiting).
// Lock order: its lock is taken alone, for a moment.
class THttpCompletions {
 public:
  THttpCompletions();
  int Fd() const { return fd_.Get(); }
  // Any thread.
  void Push(std::shared_ptr<THttpJob> job);
  // The jobs pushed since the last call. The server's thread.
  std::vector<std::shared_ptr<THttpJob>> Take();

 private:
  TFd fd_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<THttpJob>> done_;
};

}  // namespace tarvex
