// The daily log file writer on a real directory, driven through its own
// synchronised-call queue, a test clock and a test free-space query.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/cl_log.h"
#include "common/thrd_logdir.h"
#include "support/archive_check.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace tarvex;
using namespace tarvex::test;
namespace fs = std::filesystem;

namespace {

// Bytes in one gibibyte (2^30). The disk guard cases set the free space in multiples of it, and
// exactly 2 * kGiB still lets lines through.
constexpr int64_t kGiB = 1024LL * 1024 * 1024;

TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
  TDateParts p;
  p.Year = y;
  p.Month = mo;
  p.Day = d;
  p.Hour = h;
  p.Minute = mi;
  p.Second = s;
  p.Millisecond = ms;
  return EncodeDateTime(p);
}

// A housekeeping run that only waits until the test lets it end.
class TFakeRun : public TWorkerThread {
 public:
  // The flag is held through a shared_ptr, so the run reads a live flag for as long as the run
  // object exists, whoever else lets go of it.
  explicit TFakeRun(std::shared_ptr<std::atomic<bool>> release) : TWorkerThread("FakeRun"), release_(std::move(release)) {}

 protected:
  // Polls every 5 ms. With the fixture's default of true it returns at once; a test that stores
  // false first keeps the run busy until it stores true.
  void Execute() override {
    while (!release_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  std::shared_ptr<std::atomic<bool>> release_;
};

// A copy of the arguments one MakeRun call received. Tests use it to check which day file,
// properties and older files a housekeeping run was handed.
struct TRunCall {
  TLogProperties Props;
  std::string CurrentFile;
  std::vector<std::string> LogFiles;
};

class LoggerTest : public ::testing::Test {
 protected:
  // With this clock the day file is 0_2024_03_07.log and header lines start with "07.03.2024
  // 14:03:07,125".
  LoggerTest() { clock_ = At(2024, 3, 7, 14, 3, 7, 125); }
  // Waits up to 60 s for every worker thread. A run, fake or real, therefore cannot outlive the
  // temporary directory or the fixture members its lambdas capture.
  ~LoggerTest() override { TWorkerThread::WaitForAll(60000); }

  // A logger on this test's queue, clock and free space; runs are recorded
  // and, unless realRuns is set, are fakes that end when released.
  std::unique_ptr<TLogger> Make(const std::string& dir, bool realRuns = false, int32_t fileNo = 0) {
    TLoggerEnv env;
    // Reads clock_ on every call, so assigning clock_ moves the logger to another day without
    // rebuilding it.
    env.Clock = [this] { return clock_.load(); };
    // Counts every query, so a test can tell whether the logger asked at all. A negative free_
    // acts as a failed query.
    env.FreeSpace = [this](const std::string&) {
      ++freeQueries_;
      return free_.load();
    };
    // Each call is recorded under runsMutex_, the same lock RunCount and RunAt take. The list
    // therefore stays consistent whichever thread makes the run.
    env.MakeRun = [this, realRuns](const TLogProperties& p, const std::string& f, const std::vector<std::string>& l)
        -> std::shared_ptr<TWorkerThread> {
      {
        std::lock_guard<std::mutex> g(runsMutex_);
        runs_.push_back({p, f, l});
      }
      if (realRuns) return TWorkerThread::Make<TLogDirThread>(p, f, l);
      return TWorkerThread::Make<TFakeRun>(release_);
    };
    // fileNo is the leading number of the day file name: 7 gives 7_2024_03_07.log.
    return std::make_unique<TLogger>(fileNo, dir, false, queue_, env);
  }

  // Serves the queue until cond holds; false after timeoutMs.
  bool Pump(const std::function<bool()>& cond, int timeoutMs = 20000) {
    // Each poll first serves posted calls and due timers for up to 10 ms on the test thread, then
    // tests cond. Without this, work the logger posts to queue_ would never run.
    return WaitUntil(
        [&] {
          queue_.CheckSynchronize(10);
          return cond();
        },
        timeoutMs);
  }
  // Serves the queue for about ms milliseconds.
  void PumpFor(int ms) { Pump([] { return false; }, ms); }

  size_t RunCount() {
    std::lock_guard<std::mutex> g(runsMutex_);
    return runs_.size();
  }
  // Returns a copy taken under the lock. at() throws if no run with index i was recorded yet.
  TRunCall RunAt(size_t i) {
    std::lock_guard<std::mutex> g(runsMutex_);
    return runs_.at(i);
  }

  std::string Dir() const { return dir_.Path() + "/"; }
  // The day file path for the default file number 0, for example <dir>/0_2024_03_07.log.
  std::string Day(const std::string& date) const { return Dir() + "0_" + date + ".log"; }

  TTempDir dir_;
  TSyncQueue queue_;
  std::atomic<TDateTime> clock_;
  std::atomic<int64_t> free_{100 * kGiB};
  std::atomic<int> freeQueries_{0};
  // Starts true, so fake runs end at once unless a test stores false before they start.
  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(true);
  std::mutex runsMutex_;
  std::vector<TRunCall> runs_;
};

}  // namespace

// With a date the text is day.month.year; milliseconds are zero-padded to three digits, so 7
// becomes "007".
TEST(FormatLogTime, WithAndWithoutDate) {
  const TDateTime t = At(2024, 3, 7, 4, 5, 6, 7);
  EXPECT_EQ(FormatLogTime(t, true), "07.03.2024 04:05:06,007");
  EXPECT_EQ(FormatLogTime(t, false), "04:05:06,007");
}

// CR, LF and CRLF each end a message line, and every written line ends in CRLF. With a header,
// continuation lines are indented by six spaces, and a level without a tag leaves two spaces. Time
// 0 means the clock's time. A given time goes only into the header: the file is still chosen by
// the clock.
TEST_F(LoggerTest, LinesOfAMessageWithAndWithoutHeader) {
  const TDateTime old = At(2020, 1, 2, 3, 4, 5, 6);
  const struct {
    const char* what;
    std::string msg;
    int level;
    bool header;
    TDateTime time;
    bool withDate;
    std::string file;
  } cases[] = {
      {"two lines, header", "a\r\nb", lvWarn, true, 0, true, "07.03.2024 14:03:07,125 [wrn] a\r\n      b\r\n"},
      {"two lines, bare", "a\r\nb", lvWarn, false, 0, true, "a\r\nb\r\n"},
      {"trailing LF", "a\n", lvInfo, false, 0, true, "a\r\n"},
      {"single LF", "\n", lvInfo, false, 0, true, "\r\n"},
      {"CR, LF and an empty line", "a\rb\n\nc", lvInfo, true, 0, true,
       "07.03.2024 14:03:07,125 [inf] a\r\n      b\r\n      \r\n      c\r\n"},
      {"level without a tag", "x", 7, true, 0, true, "07.03.2024 14:03:07,125  x\r\n"},
      {"without date", "x", lvError, true, 0, false, "14:03:07,125 [err] x\r\n"},
      {"old time stamp, today's file", "old", lvSys, true, old, true, "02.01.2020 03:04:05,006 [sys] old\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory per case, so each case reads only its own output.
    TTempDir dir;
    auto logger = Make(dir.Path() + "/");
    logger->LogProps.DateTime = c.withDate;
    logger->WriteToFile(c.msg, static_cast<TLogLevel>(c.level), true, c.time, c.header);
    EXPECT_EQ(ReadWholeFile(dir.Path() + "/0_2024_03_07.log"), c.file);
  }
}

// An empty message returns before the log directory is even created.
TEST_F(LoggerTest, EmptyMessageCreatesNothing) {
  auto logger = Make(Dir() + "logs/");
  logger->WriteToFile("", lvInfo, true, 0, true);
  EXPECT_FALSE(fs::exists(Dir() + "logs"));
}

// The missing trailing slash is added, and the nested directories appear on the first write.
TEST_F(LoggerTest, DirectoryGetsItsSlashAndIsCreated) {
  auto logger = Make(Dir() + "a/b", false, 7);
  EXPECT_EQ(logger->LogProps.LogPath, Dir() + "a/b/");
  logger->WriteToFile("x", lvInfo, true, 0, false);
  EXPECT_EQ(ReadWholeFile(Dir() + "a/b/7_2024_03_07.log"), "x\r\n");
}

TEST_F(LoggerTest, MidnightSwitchesTheFileAndStartsOneRunWithTheOlderFiles) {
  // Only .log files directly in the directory are listed, matched without regard to case.
  // notes.txt and sub/deep.log are not listed.
  dir_.WriteFile("old1.log", "1");
  dir_.WriteFile("OLD2.LOG", "2");
  dir_.WriteFile("notes.txt", "n");
  dir_.WriteFile("sub/deep.log", "not searched");
  clock_ = At(2024, 3, 6, 23, 59, 59, 900);
  auto logger = Make(dir_.Path());
  logger->WriteToFile("before", lvInfo, true, 0, false);
  ASSERT_TRUE(Pump([&] { return RunCount() == 1; }));
  EXPECT_EQ(RunAt(0).CurrentFile, Day("2024_03_06"));
  // "OLD2.LOG" sorts before "old1.log" because an upper-case letter sorts before its lower-case
  // form in byte order.
  EXPECT_EQ(RunAt(0).LogFiles, (std::vector<std::string>{Dir() + "OLD2.LOG", Dir() + "old1.log"}));

  clock_ = At(2024, 3, 7, 0, 0, 0, 100);
  // Changed after the first run: the second run must carry 42, so the properties are read when a
  // run is made.
  logger->LogProps.NoOfFiles = 42;
  logger->WriteToFile("after", lvInfo, true, 0, false);
  EXPECT_EQ(ReadWholeFile(Day("2024_03_06")), "before\r\n");
  EXPECT_EQ(ReadWholeFile(Day("2024_03_07")), "after\r\n");
  // The old file is closed: nobody holds its lock any more.
  const int oldFd = open(Day("2024_03_06").c_str(), O_RDONLY);
  EXPECT_EQ(flock(oldFd, LOCK_EX | LOCK_NB), 0);
  close(oldFd);

  ASSERT_TRUE(Pump([&] { return RunCount() == 2; }));
  const TRunCall run = RunAt(1);
  EXPECT_EQ(run.CurrentFile, Day("2024_03_07"));
  EXPECT_EQ(run.Props.NoOfFiles, 42);
  // Yesterday's day file comes first, ahead of the older files already present.
  EXPECT_EQ(run.LogFiles, (std::vector<std::string>{Day("2024_03_06"), Dir() + "OLD2.LOG", Dir() + "old1.log"}));
}

TEST_F(LoggerTest, RestartOnTheSameDayAppendsAndStartsNoRun) {
  // This logger is destroyed at the end of the statement. The next one must append to the same day
  // file.
  Make(dir_.Path())->WriteToFile("one", lvInfo, true, 0, false);
  PumpFor(200);
  auto logger = Make(dir_.Path());
  logger->WriteToFile("two", lvInfo, true, 0, false);
  EXPECT_EQ(ReadWholeFile(Day("2024_03_07")), "one\r\ntwo\r\n");
  // 2.5 s of serving gives the logger's timers time to tick, yet no run is recorded.
  PumpFor(2500);
  EXPECT_EQ(RunCount(), 0u);
}

TEST_F(LoggerTest, NewDayPacksYesterdaysFileThroughARealRun) {
  clock_ = At(2024, 3, 6, 12, 0, 0, 0);
  auto logger = Make(dir_.Path(), true);
  logger->LogProps.NoOfFiles = 0;
  logger->LogProps.OldestFile = 0;
  // No count or age limit, only packing. The real run must turn yesterday's file into
  // log_0_2024_03_06.zip and delete the file itself.
  logger->LogProps.ZipArchive = true;
  logger->WriteToFile("yesterday", lvInfo, true, 0, false);
  ASSERT_TRUE(Pump([&] { return RunCount() == 1; }));
  clock_ = At(2024, 3, 7, 0, 0, 1, 0);
  logger->WriteToFile("today", lvInfo, true, 0, false);
  ASSERT_TRUE(Pump([&] { return !fs::exists(Day("2024_03_06")); }));
  const auto entries = ReadArchive(Dir() + "log_0_2024_03_06.zip");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Name, "0_2024_03_06.log");
  EXPECT_EQ(entries[0].Data, "yesterday\r\n");
  EXPECT_EQ(ReadWholeFile(Day("2024_03_07")), "today\r\n");
}

TEST_F(LoggerTest, ANewRunWaitsForThePreviousOneAndIsNotLost) {
  // Keeps the first fake run busy, so the next day's run must wait for it.
  release_->store(false);
  clock_ = At(2024, 3, 5, 12, 0, 0, 0);
  auto logger = Make(dir_.Path());
  logger->WriteToFile("d5", lvInfo, true, 0, false);
  ASSERT_TRUE(Pump([&] { return RunCount() == 1; }));
  clock_ = At(2024, 3, 6, 12, 0, 0, 0);
  logger->WriteToFile("d6", lvInfo, true, 0, false);
  PumpFor(2500);  // two ticks and more while the first run is at work
  EXPECT_EQ(RunCount(), 1u);

  // The second run's list is empty, so the older files are gathered when the run is made, not when
  // the day changed.
  fs::remove(Day("2024_03_05"));  // as if the first run had packed it
  release_->store(true);
  ASSERT_TRUE(Pump([&] { return RunCount() == 2; }));
  EXPECT_EQ(RunAt(1).CurrentFile, Day("2024_03_06"));
  EXPECT_TRUE(RunAt(1).LogFiles.empty());
}

TEST_F(LoggerTest, DiskGuardStopsBelowTwoGiBAndWritesItsNoticeOnce) {
  auto logger = Make(dir_.Path());
  // Exactly 2 GiB still allows writing. One byte less stops it, and the notice is written only on
  // the change into shortage, even across repeated checks and a failed query. 3 GiB lets lines
  // through again.
  free_ = 2 * kGiB;
  logger->WriteToFile("a", lvInfo, true, 0, false);
  logger->OnDiskCheckTimer();
  logger->WriteToFile("b", lvInfo, true, 0, false);
  free_ = 2 * kGiB - 1;
  logger->OnDiskCheckTimer();
  logger->WriteToFile("lost", lvInfo, true, 0, false);
  logger->OnDiskCheckTimer();
  free_ = -1;  // a failed query is a shortage too
  logger->OnDiskCheckTimer();
  logger->WriteToFile("lost too", lvInfo, true, 0, false);
  free_ = 3 * kGiB;
  logger->OnDiskCheckTimer();
  logger->WriteToFile("c", lvInfo, true, 0, false);
  EXPECT_EQ(ReadWholeFile(Day("2024_03_07")), "a\r\nb\r\nDisk full : lower than 2GB freec\r\n");
}

TEST_F(LoggerTest, DiskCheckRunsOnTheQueueAndSkipsAMissingDirectory) {
  // The directory does not exist, so the check returns before asking for free space.
  auto missing = Make(Dir() + "none");
  missing->OnDiskCheckTimer();
  EXPECT_EQ(freeQueries_.load(), 0);
  auto logger = Make(dir_.Path());
  // Serving the queue alone brings at least two queries, so the check is driven from the queue.
  EXPECT_TRUE(Pump([&] { return freeQueries_.load() >= 2; }));
}

TEST_F(LoggerTest, QueueKeepsAtMostTheBoundPlusOneAndFlushWritesWithHeader) {
  auto logger = Make(dir_.Path());
  // An empty message, a level the logger drops and an unknown level are not queued. Otherwise the
  // first round's line count and first line would differ.
  logger->QueueLog("", lvInfo, true, 0, false);
  logger->QueueLog("too verbose", lvDebug, true, 0, false);
  logger->QueueLog("no such level", static_cast<TLogLevel>(-1), true, 0, false);
  const TDateTime t = At(2024, 1, 1, 0, 0, 0, 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t before = ReadWholeFile(Day("2024_03_07")).size();
    // Round 0 fills the queue exactly. Round 1 adds one more entry, which pushes out m0, so the
    // first line written is m1.
    const int count = TLogger::kQueueBound + 1 + round;
    for (int i = 0; i < count; ++i) logger->QueueLog("m" + std::to_string(i), lvInfo, true, t, false);
    logger->OnFlushTimer();
    // getline splits at LF, so each line keeps its trailing CR.
    std::istringstream in(ReadWholeFile(Day("2024_03_07")).substr(before));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), TLogger::kQueueBound + 1);
    // Queued entries are written with a header and their own time stamp, although they were queued
    // with header false.
    EXPECT_EQ(lines.front(), "01.01.2024 00:00:00,000 [inf] m" + std::to_string(round) + "\r");
    EXPECT_EQ(lines.back(), "01.01.2024 00:00:00,000 [inf] m" + std::to_string(count - 1) + "\r");
    logger->OnFlushTimer();  // the queue is empty now
    EXPECT_EQ(ReadWholeFile(Day("2024_03_07")).size(), before + in.str().size());
  }
  // And the timer does the same on its own.
  logger->SetFlushTimer(true, 20);
  logger->QueueLog("timed", lvSys, true, 0, false);
  EXPECT_TRUE(Pump([&] { return ReadWholeFile(Day("2024_03_07")).find("[sys] timed\r\n") != std::string::npos; }));
}

// A plain file where the log directory should be makes the directory fail to open, and WriteToFile
// throws std::system_error.
TEST_F(LoggerTest, AFileThatCannotBeOpenedFailsThatLineOnlyAndTheNextOneTriesAgain) {
  dir_.WriteFile("blocker", "a file where the directory should be");
  auto logger = Make(Dir() + "blocker/logs");
  EXPECT_THROW(logger->WriteToFile("x", lvInfo, true, 0, false), std::system_error);
  logger->QueueLog("queued", lvInfo, true, 0, false);
  // The flush swallows the error and drops the entry, so "queued" never reaches the file.
  logger->OnFlushTimer();  // the error is dropped with its entry
  fs::remove(Dir() + "blocker");
  // Once the blocker is gone, the next write creates the directory and the file.
  logger->WriteToFile("y", lvInfo, true, 0, false);
  logger->OnFlushTimer();
  EXPECT_EQ(ReadWholeFile(Dir() + "blocker/logs/0_2024_03_07.log"), "y\r\n");
}

TEST_F(LoggerTest, TheDayFileIsSharedButAnExclusiveHolderKeepsTheLoggerOut) {
  const std::string name = dir_.WriteFile("0_2024_03_07.log", "");
  const int other = open(name.c_str(), O_RDONLY);
  // Another descriptor's exclusive lock makes the logger's write fail. After the unlock, the
  // logger holds the file in a way that allows shared locks but refuses an exclusive one.
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  auto logger = Make(dir_.Path());
  EXPECT_THROW(logger->WriteToFile("x", lvInfo, true, 0, false), std::system_error);
  ASSERT_EQ(flock(other, LOCK_UN), 0);
  logger->WriteToFile("y", lvInfo, true, 0, false);
  EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);  // readers may share it
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  EXPECT_EQ(ReadWholeFile(name), "y\r\n");
}

TEST_F(LoggerTest, LinesOfTwoThreadsNeverMix) {
  auto logger = Make(dir_.Path());
  constexpr int kEach = 300;
  auto writer = [&](char who) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = std::string(1, who) + std::to_string(i);
      // Each message is two lines. The check below requires every header line to be followed by
      // its own continuation line, so a message is written whole.
      logger->WriteToFile(id + "\n" + id + "-more", lvInfo, true, 0, true);
    }
  };
  std::thread a(writer, 'A'), b(writer, 'B');
  a.join();
  b.join();
  std::istringstream in(ReadWholeFile(Day("2024_03_07")));
  const std::string head = "07.03.2024 14:03:07,125 [inf] ";
  int messages = 0;
  for (std::string first, second; std::getline(in, first) && std::getline(in, second); ++messages) {
    ASSERT_EQ(first.rfind(head, 0), 0u) << first;
    // The id is the header line minus the head and its trailing CR.
    const std::string id = first.substr(head.size(), first.size() - head.size() - 1);
    ASSERT_EQ(second, "      " + id + "-more\r");
  }
  EXPECT_EQ(messages, 2 * kEach);
}

// Descriptors of this process open on a file in dir.
size_t OpenFilesIn(const std::string& dir) {
  size_t n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.parent_path() == fs::path(dir)) ++n;
  }
  return n;
}

// Whatever the moment of the destruction on another thread: it ends, the
// day file is closed for good, no timer of the logger is left on the queue,
// and the queued line reached the file whole or not at all.
TEST_F(LoggerTest, MayBeDestroyedOnAnotherThreadWhileItsTimersRun) {
  for (int i = 0; i < 20; ++i) {
    auto logger = Make(dir_.Path());
    // Flushes as often as the timer allows, so destruction meets a flush before, during or after
    // its run.
    logger->SetFlushTimer(true, 1);
    logger->QueueLog("x", lvInfo, true, 0, false);
    std::atomic<bool> gone{false};
    std::thread killer([&, delayMs = i % 5] {
      // A different moment each round: before, during and after flushes.
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      logger.reset();
      gone = true;
    });
    // The test thread keeps serving the queue while the killer thread destroys the logger.
    EXPECT_TRUE(Pump([&] { return gone.load(); })) << "round " << i;
    killer.join();
    PumpFor(20);
    // CheckSynchronize returns false when nothing ran within 20 ms, which shows no timer of the
    // destroyed logger is still queued.
    EXPECT_FALSE(queue_.CheckSynchronize(20)) << "a timer of the destroyed logger still fires, round " << i;
    EXPECT_EQ(OpenFilesIn(dir_.Path()), 0u) << "round " << i;
  }
  const std::string text = ReadWholeFile(Day("2024_03_07"));
  size_t lines = 0;
  // Every line must end in CRLF and finish with " x". At most 20 lines appear because each round
  // queued one message.
  for (size_t at = 0; at < text.size(); ++lines) {
    const size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "a cut line: " << text.substr(at);
    EXPECT_EQ(text.substr(end - 2, 2), " x") << text.substr(at, end - at);
    at = end + 2;
  }
  EXPECT_LE(lines, 20u);
}
