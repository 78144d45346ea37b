// The drop lines' timing: at most one a second per queue, at the latest a
// second after a drop, and whatever is left at shutdown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/drop_report.h"

using namespace tarvex;

namespace {

TEST(DropReport, OneLineASecondPerQueueWithEveryDropCounted) {
  uint64_t logDrops = 0, senderDrops = 0;
  TDropReport r;
  r.Watch([&] { return std::exchange(logDrops, 0); }, [](uint64_t n) { return "Log : " + std::to_string(n) + " lines dropped"; });
  r.Watch([&] { return std::exchange(senderDrops, 0); },
          [](uint64_t n) { return "SENDER_0: queue full, " + std::to_string(n) + " blocks dropped"; });
  using L = std::vector<std::string>;
  EXPECT_EQ(r.Due(0, false), L{});  // nothing dropped, nothing said
  logDrops = 209;
  EXPECT_EQ(r.Due(10, false), L{"Log : 209 lines dropped"});  // the first drop: at once
  logDrops = 5;
  senderDrops = 37;
  // The log's line waits for its second; the sender's has its own.
  EXPECT_EQ(r.Due(500, false), L{"SENDER_0: queue full, 37 blocks dropped"});
  logDrops = 3;
  EXPECT_EQ(r.Due(1009, false), L{});
  EXPECT_EQ(r.Due(1010, false), L{"Log : 8 lines dropped"});  // both drops, a second after the last line
  senderDrops = 1;
  EXPECT_EQ(r.Due(1200, true), L{"SENDER_0: queue full, 1 blocks dropped"});  // shutdown: at once
  EXPECT_EQ(r.Due(1300, true), L{});
}

}  // namespace
