// One run of the log directory housekeeping on a real directory: the count
// and age limits, the key order, packing into ZIP archives and removal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "common/file_find.h"
#include "common/thrd_logdir.h"
#include "support/archive_check.h"
#include "support/temp_dir.h"

using namespace tarvex;
using namespace tarvex::test;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDay = 86400;

class LogDirTest : public ::testing::Test {
 protected:
  ~LogDirTest() override { TWorkerThread::WaitForAll(60000); }

  // Writes a file of the log directory with the given modification time.
  std::string Put(const std::string& name, int64_t mtime, const std::string& content = "line\r\n") {
    const std::string path = dir_.WriteFile(name, content);
    const timespec t[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    return path;
  }
  std::string Full(const std::string& name) const { return dir_.Path() + "/" + name; }

  // One run to its end, looking after the directory of the day file.
  void Run(int noOfFiles, int oldestFile, bool zip, std::vector<std::string> logFiles = {}) {
    TLogProperties props;
    props.NoOfFiles = noOfFiles;
    props.OldestFile = oldestFile;
    props.ZipArchive = zip;
    auto run = TWorkerThread::Make<TLogDirThread>(props, Full("0_2024_03_07.log"), std::move(logFiles));
    ASSERT_TRUE(run->Start());
    ASSERT_TRUE(run->WaitFor(60000));
  }

  std::set<std::string> Left() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path())) names.insert(e.path().filename().string());
    return names;
  }

  static int64_t NowSecs() { return static_cast<int64_t>(time(nullptr)); }

  TTempDir dir_;
};

}  // namespace

TEST(LogDirKey, SixteenUpperHexDigitsOfTheUnsignedAgeThenTheName) {
  EXPECT_EQ(TLogDirThread::AgeKey(0x65E8AB12, "/l/a.log"), "0000000065E8AB12/l/a.log");
  EXPECT_EQ(TLogDirThread::AgeKey(-1, "/l/b.log"), "00000000FFFFFFFF/l/b.log");
}

TEST_F(LogDirTest, CountLimitDeletesTheOldestAndBreaksTiesByNameWithoutCase) {
  const int64_t t = NowSecs() - 10 * kDay;
  Put("c.log", t - 100);
  Put("B.log", t);  // sorts after a.log without regard to case, before it with
  Put("a.log", t);
  Put("log_x.zip", t + 100);
  Put("d.LOG", t + 200);
  Put("epoch.log", 0);  // never counted
  Put("other.txt", 1);  // not listed
  Run(3, 0, false);
  EXPECT_EQ(Left(), (std::set<std::string>{"B.log", "log_x.zip", "d.LOG", "epoch.log", "other.txt"}));
}

TEST_F(LogDirTest, NamesThatDifferOnlyInCaseWithEqualTimesMakeOneKey) {
  const int64_t t = NowSecs() - kDay;
  Put("A.log", t);
  Put("a.log", t);
  Put("z.log", t + 1);
  Run(1, 0, false);
  // Two keys, one deletion: one of the pair is not looked after in this run.
  const auto left = Left();
  EXPECT_EQ(left.count("z.log"), 1u);
  EXPECT_EQ(left.count("A.log") + left.count("a.log"), 1u);
}

TEST_F(LogDirTest, AgeLimitKeepsFilesUpToTheLimitInWholeDays) {
  const int64_t now = NowSecs();
  Put("d499.log", now - 499 * kDay - kDay / 2);
  Put("d500.log", now - 500 * kDay - kDay / 2);
  Put("d501.log", now - 501 * kDay - kDay / 2);
  Put("log_d900.zip", now - 900 * kDay);
  Put("epoch.log", 0);
  Put("future.log", now + 5000 * kDay);
  Run(0, 500, false);
  EXPECT_EQ(Left(), (std::set<std::string>{"d499.log", "d500.log", "epoch.log", "future.log"}));
}

TEST_F(LogDirTest, NoLimitsAndNoPackingLeaveEverything) {
  Put("x.log", 100);
  Put("log_y.zip", 200);
  Run(0, 0, false, {Full("x.log")});
  EXPECT_EQ(Left(), (std::set<std::string>{"x.log", "log_y.zip"}));
}

TEST_F(LogDirTest, PacksEachListedFileIntoItsOwnArchiveAndDeletesIt) {
  const int64_t t = NowSecs() - kDay;
  const std::string day = "07.03.2024 00:00:01,000 [inf] a\r\n      b\r\n";
  Put("0_2024_03_06.log", t, day);
  Put("X.LOG", t, "upper");
  Put("x.log.log", t, "twice");
  Put("0_2024_03_07.log", t + 10, "current");  // the day file, not listed
  fs::create_directory(Full("dir.log"));       // cannot be read as a file
  Run(0, 0, true,
      {Full("0_2024_03_06.log"), Full("X.LOG"), Full("x.log.log"), Full("gone.log"), Full("dir.log")});

  EXPECT_EQ(Left(), (std::set<std::string>{"log_0_2024_03_06.zip", "log_X.LOG", "log_x.zip.zip", "0_2024_03_07.log",
                                           "dir.log"}));
  const struct {
    const char* archive;
    const char* entry;
    std::string data;
  } packed[] = {{"log_0_2024_03_06.zip", "0_2024_03_06.log", day},
                {"log_X.LOG", "X.LOG", "upper"},
                {"log_x.zip.zip", "x.log.log", "twice"}};
  for (const auto& p : packed) {
    SCOPED_TRACE(p.archive);
    const auto entries = ReadArchive(Full(p.archive));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Name, p.entry);
    EXPECT_EQ(entries[0].Data, p.data);
    EXPECT_EQ(entries[0].MTime, t);
    if (HaveUnzip()) {
      EXPECT_TRUE(UnzipTestsClean(Full(p.archive)));
    }
  }
  // What could not be packed stays, and gets no archive.
  EXPECT_EQ(ReadWholeFile(Full("0_2024_03_07.log")), "current");
}

// The limits delete before the packing: what they deleted gets no archive,
// so no empty archive counts against NoOfFiles in the next run.
TEST_F(LogDirTest, FilesTheLimitsDeletedGetNoArchive) {
  const int64_t now = NowSecs();
  std::vector<std::string> days;
  for (int d = 7; d >= 1; --d) days.push_back(Put("0_2024_03_0" + std::to_string(8 - d) + ".log", now - d * kDay));
  Put("0_2024_03_08.log", now, "today");
  Run(4, 5, true, days);
  EXPECT_EQ(Left(), (std::set<std::string>{"log_0_2024_03_05.zip", "log_0_2024_03_06.zip", "log_0_2024_03_07.zip",
                                           "0_2024_03_08.log"}));
  for (const std::string name : {"05", "06", "07"}) {
    SCOPED_TRACE(name);
    const auto entries = ReadArchive(Full("log_0_2024_03_" + name + ".zip"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Name, "0_2024_03_" + name + ".log");
  }

  // The next run counts four real files, so it deletes none of them.
  Run(4, 5, true, {});
  EXPECT_EQ(Left().size(), 4u);
}
