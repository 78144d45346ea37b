// A local host name resolved to one IPv4 address without holding up the
// caller for longer than it chooses: the system's resolver runs on a worker
// thread of its own (it cannot be cancelled, and a silent name server holds
// it for many seconds), the caller waits for it up to a bound. A look-up
// that takes longer goes on; the next Resolve of the same name takes its
// answer instead of starting another.
//
// Threads: one owner thread per object (the main thread for an endpoint).
// The worker shares only the look-up's own state; the object may go while
// a look-up still runs, which then ends on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvex {

struct TIpv4Answer {
  enum class TState { Resolved, Failed, Pending };
  TState State = TState::Failed;
  uint32_t Ip = 0;    // Resolved: first octet most significant
  std::string Error;  // Failed: the resolver's reason; Pending: what is waited for
};

class TIpv4Lookup {
 public:
  // The blocking look-up: "" with ip set, or the reason it failed. The
  // system's getaddrinfo unless a test gives its own.
  using TResolver = std::function<std::string(const std::string& name, uint32_t& ip)>;

  explicit TIpv4Lookup(TResolver resolver = {});
  ~TIpv4Lookup();
  TIpv4Lookup(const TIpv4Lookup&) = delete;
  TIpv4Lookup& operator=(const TIpv4Lookup&) = delete;

  // Dotted text at once; an empty text fails. A name starts a look-up and
  // waits up to waitMs for it; a look-up of the same name that an earlier
  // call started is not waited for again, only asked whether it is done.
  TIpv4Answer Resolve(const std::string& name, int waitMs);

  // One look-up's state, shared with the thread that runs it.
  struct TState;

 private:
  const TResolver resolver_;
  std::shared_ptr<TState> pending_;  // the look-up under way, if any
};

// The system's blocking look-up of an IPv4 address (getaddrinfo, AF_INET):
// "" with ip set, or the resolver's reason. Any thread.
std::string ResolveIpv4Blocking(const std::string& name, uint32_t& ip);

}  // namespace tarvex
