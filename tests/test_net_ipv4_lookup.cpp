// Resolving a local name in bounded time: dotted text at once, a name on a
// thread of its own whose late answer the next call takes, the system's
// resolver for localhost and for a name that does not exist.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/datetime.h"
#include "common/ip_text.h"
#include "common/worker_thread.h"
#include "net/ipv4_lookup.h"

using namespace tarvex;
using TState = TIpv4Answer::TState;

namespace {

// A resolver that answers only when the test lets it.
struct TGatedResolver {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};

  TIpv4Lookup::TResolver Get() {
    return [this](const std::string& name, uint32_t& ip) -> std::string {
      ++calls;
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, [this] { return open; });
      if (name == "bad") return "Name or service not known";
      ip = 0x0A000001;
      return "";
    };
  }
  void Open() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

TEST(Ipv4Lookup, DottedTextAndEmptyTextNeedNoResolver) {
  TIpv4Lookup lookup([](const std::string&, uint32_t&) -> std::string {
    ADD_FAILURE() << "resolver called";
    return "";
  });
  const TIpv4Answer a = lookup.Resolve("10.1.2.3", 2000);
  EXPECT_EQ(a.State, TState::Resolved);
  EXPECT_EQ(a.Ip, 0x0A010203u);
  const TIpv4Answer e = lookup.Resolve("", 2000);
  EXPECT_EQ(e.State, TState::Failed);
  EXPECT_EQ(e.Error, "no address given");
}

// A silent name server holds the caller for the bound only; the answer
// that comes later is taken by the next call, without a second look-up.
TEST(Ipv4Lookup, ASlowResolverIsWaitedForUpToTheBoundAndItsLateAnswerTaken) {
  TGatedResolver resolver;
  {
    TIpv4Lookup lookup(resolver.Get());
    const int64_t start = MonotonicMs();
    const TIpv4Answer first = lookup.Resolve("slow.example", 300);
    EXPECT_GE(MonotonicMs() - start, 250);
    EXPECT_LT(MonotonicMs() - start, 5000);
    EXPECT_EQ(first.State, TState::Pending);
    EXPECT_EQ(first.Error, "no answer from the resolver yet");
    // Asked again while it runs: no new wait, no new look-up.
    const int64_t again = MonotonicMs();
    EXPECT_EQ(lookup.Resolve("slow.example", 5000).State, TState::Pending);
    EXPECT_LT(MonotonicMs() - again, 2500);
    EXPECT_EQ(resolver.calls.load(), 1);

    resolver.Open();
    TIpv4Answer late;
    for (int i = 0; i < 200 && (late = lookup.Resolve("slow.example", 0)).State == TState::Pending; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(late.State, TState::Resolved);
    EXPECT_EQ(late.Ip, 0x0A000001u);
    EXPECT_EQ(resolver.calls.load(), 1);

    const TIpv4Answer bad = lookup.Resolve("bad", 5000);
    EXPECT_EQ(bad.State, TState::Failed);
    EXPECT_EQ(bad.Error, "Name or service not known");
  }
  EXPECT_TRUE(TWorkerThread::WaitForAll(10000));
}

// A look-up still running when its owner goes ends on its own.
TEST(Ipv4Lookup, AnOwnerMayGoWhileItsLookupRuns) {
  TGatedResolver resolver;
  {
    TIpv4Lookup lookup(resolver.Get());
    EXPECT_EQ(lookup.Resolve("slow.example", 10).State, TState::Pending);
  }
  resolver.Open();
  EXPECT_TRUE(TWorkerThread::WaitForAll(10000));
}

TEST(Ipv4Lookup, TheSystemResolverFindsLocalhostAndNotAnInvalidName) {
  TIpv4Lookup lookup;
  const TIpv4Answer a = lookup.Resolve("localhost", 5000);
  ASSERT_EQ(a.State, TState::Resolved) << a.Error;
  EXPECT_EQ(IpToText(a.Ip).substr(0, 4), "127.");
  const TIpv4Answer b = lookup.Resolve("no-such-host.invalid", 10000);
  EXPECT_NE(b.State, TState::Resolved);
  EXPECT_FALSE(b.Error.empty());
  EXPECT_TRUE(TWorkerThread::WaitForAll(30000));
}
