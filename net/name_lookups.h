// The relay's look-ups of IPv4 names (local addresses and peers given as
// names). The system's resolver cannot be cancelled and a silent name
// server holds it for many seconds, so each name is looked up on a thread
// of its own, at most one look-up per name at a time, and whoever asks
// never waits: it learns whether the answer is there and, when it is not,
// is called back through its queue once the look-up ends. An answer holds
// for the run; a name that failed is asked again at most once per retry
// period.
//
// Threads: Ask and WaitAnswered on the owner thread (the main thread);
// the look-up threads only store their answer and post the callbacks. The
// object may go while look-ups still run; they then end on their own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/sync_queue.h"

namespace tarvex {

struct TIpv4Answer {
  bool Resolved = false;
  uint32_t Ip = 0;    // Resolved: first octet most significant
  std::string Error;  // otherwise: why there is no address (stable while nothing changes)
};

// The reason of a name whose name server has not answered (yet), also
// when it gave up (EAI_AGAIN): the same words while the server is silent.
constexpr const char* kNoNameAnswer = "no answer from the name server";

class TNameLookups : public std::enable_shared_from_this<TNameLookups> {
 public:
  // The blocking look-up: "" with ip set, or the reason it failed. The
  // system's resolver unless a test gives its own.
  using TResolver = std::function<std::string(const std::string& name, uint32_t& ip)>;

  // queue: where the callbacks of Ask are posted; it outlives the object.
  static std::shared_ptr<TNameLookups> Create(TSyncQueue& queue = MainQueue(), TResolver resolver = {});
  TNameLookups(const TNameLookups&) = delete;
  TNameLookups& operator=(const TNameLookups&) = delete;

  // How long a failed name rests before it is asked again. Owner thread.
  void SetRetryMs(int64_t ms);

  // Dotted text at once; an empty text fails. A name: its answer when one
  // came; otherwise why not: the last failure, or kNoNameAnswer while the
  // first look-up runs. A look-up starts when none runs and the name never
  // failed, or failed at least the retry period ago. onAnswer, when given,
  // is posted once when the name's next look-up ends; a later Ask of the
  // same waiter replaces it. Owner thread.
  TIpv4Answer Ask(const std::string& name, const void* waiter = nullptr, std::function<void()> onAnswer = {});

  // Waits until none of names has a look-up under way, or until untilMs
  // (MonotonicMs). Owner thread, before anything depends on its queue.
  void WaitAnswered(const std::vector<std::string>& names, int64_t untilMs);

  // Look-ups started so far, for tests. Any thread.
  int Started() const;

 private:
  TNameLookups(TSyncQueue& queue, TResolver resolver);
  struct TEntry {
    bool underWay = false;
    bool answered = false;
    uint32_t ip = 0;
    std::string failure;       // the last look-up's reason, "" when none failed
    int64_t failedAtMs = 0;
    std::map<const void*, std::function<void()>> waiters;
  };
  class TLookupThread;
  // A look-up of name ended (on its thread): stores the answer, posts the
  // waiters' callbacks.
  void Finish(const std::string& name, uint32_t ip, const std::string& error);

  TSyncQueue& queue_;
  const TResolver resolver_;
  // Lock order: taken alone; no look-up and no callback runs under it.
  mutable std::mutex mutex_;
  std::condition_variable ended_;  // a look-up ended
  std::map<std::string, TEntry> entries_;
  int64_t retryMs_ = 5000;
  int started_ = 0;
};

// The system's blocking look-up of an IPv4 address (getaddrinfo, AF_INET):
// "" with ip set, or the resolver's reason (kNoNameAnswer when the name
// server did not answer in time). Any thread.
std::string ResolveIpv4Blocking(const std::string& name, uint32_t& ip);

}  // namespace tarvex
