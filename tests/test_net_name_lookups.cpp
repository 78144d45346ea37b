// Name look-ups that never hold up whoever asks: dotted text at once, one
// look-up per name however often it is asked, the answer posted to the
// asker's queue, a failure asked again only after the retry period, the
// system's resolver for localhost and for a name that does not exist.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/datetime.h"
#include "common/ip_text.h"
#include "common/worker_thread.h"
#include "net/name_lookups.h"
#include "support/serve_queue.h"
#include "support/wait.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

// A resolver that answers only when the test lets it.
struct TGatedResolver {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};

  TNameLookups::TResolver Get() {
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

TEST(NameLookups, DottedTextAndEmptyTextNeedNoResolver) {
  TSyncQueue q;
  auto names = TNameLookups::Create(q, [](const std::string&, uint32_t&) -> std::string {
    ADD_FAILURE() << "resolver called";
    return "";
  });
  const TIpv4Answer a = names->Ask("10.1.2.3");
  EXPECT_TRUE(a.Resolved);
  EXPECT_EQ(a.Ip, 0x0A010203u);
  const TIpv4Answer e = names->Ask("");
  EXPECT_FALSE(e.Resolved);
  EXPECT_EQ(e.Error, "no address given");
}

// A silent name server holds nobody: the asker learns at once that there
// is no answer yet, asking again starts no second look-up, and the answer
// is posted to its queue when it comes; from then on it holds.
TEST(NameLookups, ANameServerThatTakesItsTimeHoldsNobodyAndItsAnswerIsPosted) {
  TGatedResolver resolver;
  TSyncQueue q;
  {
    auto names = TNameLookups::Create(q, resolver.Get());
    int told = 0;
    for (int i = 0; i < 3; ++i) {
      const TIpv4Answer first = names->Ask("slow.example", &told, [&told] { ++told; });
      EXPECT_FALSE(first.Resolved);
      EXPECT_EQ(first.Error, kNoNameAnswer);
    }
    names->WaitAnswered({"slow.example"}, MonotonicMs() + 50);  // bounded: it returns
    EXPECT_EQ(names->Started(), 1);
    q.CheckSynchronize(0);
    EXPECT_EQ(told, 0);

    resolver.Open();
    ASSERT_TRUE(ServeUntil(q, [&] { return told > 0; }));
    EXPECT_EQ(told, 1);  // once per waiter
    const TIpv4Answer late = names->Ask("slow.example");
    EXPECT_TRUE(late.Resolved);
    EXPECT_EQ(late.Ip, 0x0A000001u);
    EXPECT_EQ(names->Started(), 1);
    EXPECT_EQ(resolver.calls.load(), 1);
  }
  EXPECT_TRUE(TWorkerThread::WaitForAll(10000));
}

// A failure keeps one reason, and the name is asked again only once the
// retry period has passed.
TEST(NameLookups, AFailedNameIsAskedAgainOnlyAfterTheRetryPeriod) {
  TGatedResolver resolver;
  resolver.Open();
  TSyncQueue q;
  auto names = TNameLookups::Create(q, resolver.Get());
  // A period no loaded host can outlast between the failure and the asks.
  names->SetRetryMs(600000);
  bool told = false;
  names->Ask("bad", &told, [&told] { told = true; });
  ASSERT_TRUE(ServeUntil(q, [&] { return told; }));
  for (int i = 0; i < 3; ++i) {
    const TIpv4Answer bad = names->Ask("bad");
    EXPECT_FALSE(bad.Resolved);
    EXPECT_EQ(bad.Error, "Name or service not known");
  }
  EXPECT_EQ(names->Started(), 1);
  // The period, counted from the failure, has passed.
  names->SetRetryMs(300);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(names->Ask("bad").Error, "Name or service not known");  // the same reason while it runs
  EXPECT_EQ(names->Started(), 2);
  names->WaitAnswered({"bad"}, MonotonicMs() + 10000);
  EXPECT_TRUE(TWorkerThread::WaitForAll(10000));
}

// A look-up still running when the registry goes ends on its own.
TEST(NameLookups, TheRegistryMayGoWhileALookupRuns) {
  TGatedResolver resolver;
  TSyncQueue q;
  {
    auto names = TNameLookups::Create(q, resolver.Get());
    EXPECT_FALSE(names->Ask("slow.example", nullptr, [] { ADD_FAILURE() << "called after the registry went"; }).Resolved);
  }
  resolver.Open();
  EXPECT_TRUE(TWorkerThread::WaitForAll(10000));
  q.CheckSynchronize(0);
}

TEST(NameLookups, TheSystemResolverFindsLocalhostAndNotAnInvalidName) {
  TSyncQueue q;
  auto names = TNameLookups::Create(q);
  names->Ask("localhost");
  names->Ask("no-such-host.invalid");
  names->WaitAnswered({"localhost", "no-such-host.invalid"}, MonotonicMs() + 30000);
  const TIpv4Answer a = names->Ask("localhost");
  ASSERT_TRUE(a.Resolved) << a.Error;
  EXPECT_EQ(IpToText(a.Ip).substr(0, 4), "127.");
  const TIpv4Answer b = names->Ask("no-such-host.invalid");
  EXPECT_FALSE(b.Resolved);
  EXPECT_FALSE(b.Error.empty());
  EXPECT_TRUE(TWorkerThread::WaitForAll(30000));
}
