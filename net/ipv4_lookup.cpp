/*
 * Resolves a name to one IPv4 address on a worker thread while the owner waits up to a bound it
 * chooses. Owner and worker share only a TState through shared_ptr: the worker fills Ip, Error and
 * Finished under its mutex and signals Done, and Resolve waits on that state or polls it. pending_
 * holds at most one look-up, and asking for another name drops it. A finished answer is handed out
 * once and then forgotten, so the next Resolve of that name starts afresh.
 */
#include "net/ipv4_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/ip_text.h"
#include "common/worker_thread.h"

namespace tarvex {

struct TIpv4Lookup::TState {
  explicit TState(std::string n) : Name(std::move(n)) {}
  const std::string Name;
  std::mutex Mutex;  // taken alone
  std::condition_variable Done;
  bool Finished = false;
  uint32_t Ip = 0;
  std::string Error;
};

namespace {

class TLookupThread final : public TWorkerThread {
 public:
  TLookupThread(std::shared_ptr<TIpv4Lookup::TState> state, TIpv4Lookup::TResolver resolver)
      : TWorkerThread("name lookup"), state_(std::move(state)), resolver_(std::move(resolver)) {}

 protected:
  void Execute() override {
    uint32_t ip = 0;
    std::string error;
    try {
      // An exception from the resolver becomes the error text, so Finished is still set and a
      // waiting Resolve is woken.
      error = resolver_(state_->Name, ip);
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard<std::mutex> g(state_->Mutex);
    state_->Ip = ip;
    state_->Error = std::move(error);
    state_->Finished = true;
    state_->Done.notify_all();
  }

 private:
  const std::shared_ptr<TIpv4Lookup::TState> state_;
  const TIpv4Lookup::TResolver resolver_;
};

}  // namespace

std::string ResolveIpv4Blocking(const std::string& name, uint32_t& ip) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // SOCK_DGRAM keeps getaddrinfo from listing each address once per socket type; only the first
  // result is used.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc == EAI_SYSTEM) return std::strerror(errno);
  if (rc != 0) return ::gai_strerror(rc);
  if (res == nullptr) return "no IPv4 address";
  ip = ntohl(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(res);
  return "";
}

TIpv4Lookup::TIpv4Lookup(TResolver resolver)
    : resolver_(resolver ? std::move(resolver) : TResolver(ResolveIpv4Blocking)) {}

TIpv4Lookup::~TIpv4Lookup() = default;

TIpv4Answer TIpv4Lookup::Resolve(const std::string& name, int waitMs) {
  TIpv4Answer answer;
  if (TextToIp(name, answer.Ip)) {
    answer.State = TIpv4Answer::TState::Resolved;
    return answer;
  }
  if (name.empty()) {
    answer.Error = "no address given";
    return answer;
  }
  // A look-up of another name goes on alone; its answer is not needed.
  if (pending_ && pending_->Name != name) pending_.reset();
  // Only the call that starts the look-up waits. A later call for the same name finds fresh false
  // and only checks Finished.
  const bool fresh = !pending_;
  if (fresh) {
    auto state = std::make_shared<TState>(name);
    auto thread = TWorkerThread::Make<TLookupThread>(state, resolver_);
    if (!thread->Start()) {
      answer.Error = "no thread for the look-up";
      return answer;
    }
    pending_ = std::move(state);
  }
  TState& s = *pending_;
  std::unique_lock<std::mutex> lk(s.Mutex);
  if (fresh) s.Done.wait_for(lk, std::chrono::milliseconds(waitMs), [&s] { return s.Finished; });
  if (!s.Finished) {
    answer.State = TIpv4Answer::TState::Pending;
    answer.Error = "no answer from the resolver yet";
    return answer;
  }
  answer.Ip = s.Ip;
  answer.Error = s.Error;
  answer.State = s.Error.empty() ? TIpv4Answer::TState::Resolved : TIpv4Answer::TState::Failed;
  // The lock is released before pending_ is reset, because if the worker has already dropped its
  // reference, the reset destroys the state and its mutex.
  lk.unlock();
  pending_.reset();
  return answer;
}

}  // namespace tarvex
