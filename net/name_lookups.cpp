/*
 * Keeps one entry per asked name, guarded by mutex_, and runs each look-up on a worker thread that
 * holds the registry only weakly. Ask answers from the entry at once and may start a look-up. The
 * thread then calls Finish, which stores the address or the failure with its time, wakes
 * WaitAnswered, and posts the registered callbacks to the queue outside the lock. A successful
 * answer is kept for the object's life, while a failure is retried only once retryMs_ has passed.
 */
#include "net/name_lookups.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/datetime.h"
#include "common/ip_text.h"
#include "common/worker_thread.h"

namespace tarvex {

// One look-up. It holds the registry weakly: an answer that comes after
// the registry went is dropped.
class TNameLookups::TLookupThread final : public TWorkerThread {
 public:
  TLookupThread(std::weak_ptr<TNameLookups> owner, std::string name, TResolver resolver)
      : TWorkerThread("name lookup"), owner_(std::move(owner)), name_(std::move(name)), resolver_(std::move(resolver)) {}

 protected:
  void Execute() override {
    uint32_t ip = 0;
    std::string error;
    try {
      error = resolver_(name_, ip);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The lock fails once the registry is gone, and the answer is then dropped without notice.
    if (auto owner = owner_.lock()) owner->Finish(name_, ip, error);
  }

 private:
  const std::weak_ptr<TNameLookups> owner_;
  const std::string name_;
  const TResolver resolver_;
};

std::string ResolveIpv4Blocking(const std::string& name, uint32_t& ip) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  // EAI_AGAIN gets the same words as a look-up still running, so a silent server keeps one stable
  // reason.
  if (rc == EAI_AGAIN) return kNoNameAnswer;
  if (rc == EAI_SYSTEM) return std::strerror(errno);
  if (rc != 0) return ::gai_strerror(rc);
  if (res == nullptr) return "no IPv4 address";
  ip = ntohl(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(res);
  return "";
}

std::shared_ptr<TNameLookups> TNameLookups::Create(TSyncQueue& queue, TResolver resolver) {
  // The constructor is private because the object has to live in a shared_ptr: Ask takes
  // weak_from_this for each thread.
  return std::shared_ptr<TNameLookups>(new TNameLookups(queue, std::move(resolver)));
}

TNameLookups::TNameLookups(TSyncQueue& queue, TResolver resolver)
    : queue_(queue), resolver_(resolver ? std::move(resolver) : TResolver(ResolveIpv4Blocking)) {}

void TNameLookups::SetRetryMs(int64_t ms) {
  std::lock_guard<std::mutex> g(mutex_);
  retryMs_ = ms;
}

TIpv4Answer TNameLookups::Ask(const std::string& name, const void* waiter, std::function<void()> onAnswer) {
  TIpv4Answer answer;
  if (TextToIp(name, answer.Ip)) {
    answer.Resolved = true;
    return answer;
  }
  if (name.empty()) {
    answer.Error = "no address given";
    return answer;
  }
  std::shared_ptr<TLookupThread> thread;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // operator[] creates the entry on the first ask, so every asked name keeps an entry.
    TEntry& e = entries_[name];
    if (e.answered) {
      answer.Resolved = true;
      answer.Ip = e.ip;
      return answer;
    }
    // With retryMs_ 5000 and a failure at 1000, an Ask at 4000 only returns the old failure, while
    // an Ask at 6000 starts a new look-up.
    const bool due = e.failure.empty() || MonotonicMs() - e.failedAtMs >= retryMs_;
    if (!e.underWay && due) {
      thread = TWorkerThread::Make<TLookupThread>(weak_from_this(), name, resolver_);
      e.underWay = true;
      ++started_;
    }
    // The callback is stored even when no look-up starts, and it then waits for the next look-up
    // of the name to end.
    if (onAnswer) e.waiters[waiter] = std::move(onAnswer);
    answer.Error = e.failure.empty() ? kNoNameAnswer : e.failure;
  }
  // Start runs after the lock is released, because a failed start reports through Finish, which
  // takes mutex_ itself.
  if (thread && !thread->Start()) Finish(name, 0, "no thread for the look-up");
  return answer;
}

void TNameLookups::Finish(const std::string& name, uint32_t ip, const std::string& error) {
  std::map<const void*, std::function<void()>> waiters;
  {
    std::lock_guard<std::mutex> g(mutex_);
    TEntry& e = entries_[name];
    // A failure leaves answered false and records its time for the retry check.
    e.underWay = false;
    if (error.empty()) {
      e.answered = true;
      e.ip = ip;
    } else {
      e.failure = error;
      e.failedAtMs = MonotonicMs();
    }
    // Waiters are taken out under the lock and posted after it, so each callback is queued once
    // and never while mutex_ is held.
    waiters.swap(e.waiters);
  }
  ended_.notify_all();
  for (auto& w : waiters) queue_.Post(std::move(w.second));
}

void TNameLookups::WaitAnswered(const std::vector<std::string>& names, int64_t untilMs) {
  std::unique_lock<std::mutex> lk(mutex_);
  const auto noneUnderWay = [&] {
    for (const auto& n : names) {
      const auto it = entries_.find(n);
      if (it != entries_.end() && it->second.underWay) return false;
    }
    return true;
  };
  // The predicate is checked again after every wake-up and the remaining time is recomputed.
  // Spurious wake-ups and endings of other names therefore only go round the loop.
  while (!noneUnderWay()) {
    const int64_t left = untilMs - MonotonicMs();
    if (left <= 0) return;
    ended_.wait_for(lk, std::chrono::milliseconds(left));
  }
}

int TNameLookups::Started() const {
  std::lock_guard<std::mutex> g(mutex_);
  return started_;
}

}  // namespace tarvex
