// ZIP packing of one file and the further archive routines, checked by
// reading the results back with libarchive and unzip.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <iterator>
#include <random>

#include "common/archive_util.h"
#include "support/archive_check.h"
#include "support/temp_dir.h"

using namespace tarvex;
using namespace tarvex::test;
namespace fs = std::filesystem;

namespace {

// Sets both the access and the modification time to secs with zero nanoseconds. A failed ASSERT
// here returns only from this helper, so the calling test goes on running.
void SetMTime(const std::string& path, int64_t secs) {
  const timespec t[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// The fixed seed makes two calls with the same n return identical bytes; tests compare unpacked
// data against a second call. Each char is the low byte of a 32-bit draw, so the data barely
// compresses.
std::string RandomBytes(size_t n) {
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Each line is 36 bytes, and lines differ only in one digit that cycles through 0 to 9.
// LogText(2000) is therefore 72000 highly repetitive bytes that deflate shrinks well.
std::string LogText(size_t lines) {
  std::string s;
  for (size_t i = 0; i < lines; ++i) s += "07.03.2024 12:00:0" + std::to_string(i % 10) + ",000 [inf] line\r\n";
  return s;
}

// Writes a ZIP or tar archive with the given entries through libarchive, so
// that hostile names can be tested.
struct TCrafted {
  // Written to the archive as the pathname exactly as given, with no cleaning, so "../" and
  // absolute names survive.
  std::string Name;
  std::string Data;
  unsigned Type = AE_IFREG;
  // Used only when Type is AE_IFLNK; the entry then carries no data.
  std::string LinkTarget;
};
// Entries are written in vector order, as ZIP when zip is true and as restricted pax tar
// otherwise.
void Craft(const std::string& path, const std::vector<TCrafted>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip)
    archive_write_set_format_zip(a);
  else
    archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& c : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, c.Name.c_str());
    archive_entry_set_filetype(e, c.Type);
    archive_entry_set_perm(e, 0644);
    if (c.Type == AE_IFLNK) archive_entry_set_symlink(e, c.LinkTarget.c_str());
    // Only regular files get a body; links and other types are declared with size zero, so no data
    // may follow their header.
    archive_entry_set_size(e, c.Type == AE_IFREG ? static_cast<la_int64_t>(c.Data.size()) : 0);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << c.Name;
    if (c.Type == AE_IFREG) archive_write_data(a, c.Data.data(), c.Data.size());
    archive_entry_free(e);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

}  // namespace

TEST(ZipOneFile, PacksOneEntryUnderItsBareNameWithItsTime) {
  struct TCase {
    const char* what;
    std::string content;
    int method;  // deflate only when it makes the entry smaller
  };
  // Random bytes and files of zero or one byte would not get smaller under deflate, so they are
  // expected stored (method 0).
  const TCase cases[] = {
      {"text", LogText(2000), 8},
      {"random bytes", RandomBytes(100000), 0},
      {"empty file", "", 0},
      {"one byte", "x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTempDir dir;
    const std::string file = dir.WriteFile("0_2024_03_06.log", c.content);
    SetMTime(file, 1709722800);
    // The target already exists with junk, so packing must replace the file rather than append;
    // ReadArchive then has to find exactly one entry.
    const std::string zip = dir.WriteFile("log_0_2024_03_06.zip", "stale bytes to be replaced");
    ZipOneFile(zip, file);

    const auto entries = ReadArchive(zip);
    ASSERT_EQ(entries.size(), 1u);
    // The entry holds only the file's own name, without the temporary directory in front.
    EXPECT_EQ(entries[0].Name, "0_2024_03_06.log");
    EXPECT_EQ(entries[0].MTime, 1709722800);
    EXPECT_EQ(entries[0].Data, c.content);
    EXPECT_EQ(FirstZipMethod(zip), c.method);
    if (c.method == 8) {
      // For the text case the bound is 72000 / 4 = 18000 bytes.
      EXPECT_LT(fs::file_size(zip), c.content.size() / 4);
    }
    // The external unzip check runs only where that tool is installed.
    if (HaveUnzip()) {
      EXPECT_TRUE(UnzipTestsClean(zip));
    }
  }
}

// A source that does not exist must throw before any archive file appears.
TEST(ZipOneFile, UnreadableFileThrowsAndLeavesNoArchive) {
  TTempDir dir;
  const std::string zip = dir.Path() + "/log_gone.zip";
  EXPECT_THROW(ZipOneFile(zip, dir.Path() + "/gone.log"), EArchiveError);
  EXPECT_FALSE(fs::exists(zip));

  // A directory is no file to pack either.
  fs::create_directory(dir.Path() + "/d.log");
  EXPECT_THROW(ZipOneFile(dir.Path() + "/log_d.zip", dir.Path() + "/d.log"), EArchiveError);
  EXPECT_FALSE(fs::exists(dir.Path() + "/log_d.zip"));

  // An archive made earlier under that name is not replaced by nothing.
  const std::string earlier = dir.WriteFile("earlier.log", "kept");
  // A first successful pack creates log_gone.zip from earlier.log. The failed repack that follows
  // must leave it intact.
  ZipOneFile(zip, earlier);
  EXPECT_THROW(ZipOneFile(zip, dir.Path() + "/gone.log"), EArchiveError);
  const auto entries = ReadArchive(zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Data, "kept");
  // The three entries are d.log, earlier.log and log_gone.zip; any file left behind by the failed
  // run would make four.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 3);  // no ".part" left
}

TEST(ZipOneFile, ArchiveThatCannotBeCreatedThrows) {
  TTempDir dir;
  const std::string file = dir.WriteFile("a.log", "a");
  // The parent directory of the archive path does not exist, so creating the archive fails.
  EXPECT_THROW(ZipOneFile(dir.Path() + "/no/such/dir/a.zip", file), EArchiveError);
}

// The mask "*.log;*.zip" matches B.LOG and c.Zip, so matching ignores case. It also recurses into
// subdirectories. skip.txt matches neither pattern.
TEST(ZipFileSet, PacksMatchingFilesBelowTheDirectoryAndUnzipRestoresThem) {
  TTempDir src, dst;
  src.WriteFile("a.log", LogText(50));
  src.WriteFile("sub/B.LOG", RandomBytes(3000));
  src.WriteFile("sub/deeper/c.Zip", "zip-named text");
  src.WriteFile("sub/skip.txt", "not matched");
  SetMTime(src.Path() + "/a.log", 1600000000);
  // The archive lies inside the packed directory and matches a mask itself.
  const std::string zip = src.Path() + "/set.zip";
  // set.zip lies in src and matches "*.zip", yet it must not pack itself; the name list below
  // holds only the three source files.
  ZipFileSet(zip, src.Path(), "*.log;*.zip");

  const auto entries = ReadArchive(zip);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.Name);
  // Names are relative to the packed directory with '/' separators, in exactly this order.
  EXPECT_EQ(names, (std::vector<std::string>{"a.log", "sub/B.LOG", "sub/deeper/c.Zip"}));
  if (HaveUnzip()) {
    EXPECT_TRUE(UnzipTestsClean(zip));
  }

  // dst/out does not exist yet, so unzipping must create the target directory and the
  // subdirectories of each entry.
  UnzipArchive(zip, dst.Path() + "/out");
  EXPECT_EQ(ReadWholeFile(dst.Path() + "/out/a.log"), LogText(50));
  EXPECT_EQ(ReadWholeFile(dst.Path() + "/out/sub/B.LOG"), RandomBytes(3000));
  EXPECT_EQ(ReadWholeFile(dst.Path() + "/out/sub/deeper/c.Zip"), "zip-named text");
  EXPECT_FALSE(fs::exists(dst.Path() + "/out/sub/skip.txt"));
  struct stat st {};
  ASSERT_EQ(stat((dst.Path() + "/out/a.log").c_str(), &st), 0);
  // The modification time set on the source must come back on the unpacked copy.
  EXPECT_EQ(st.st_mtime, 1600000000);
}

// Hostile entries of both archive kinds: nothing may land outside the target.
TEST(Unpack, NeverWritesOutsideTheTargetDirectory) {
  // The same seven hostile entries run once as ZIP and once as tar.
  for (const bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar");
    TTempDir work;
    const std::string target = work.Path() + "/target";
    const std::string outside = work.Path() + "/outside";
    fs::create_directories(target);
    fs::create_directories(outside);
    // A link that was already in the target before unpacking.
    fs::create_directory_symlink(outside, target + "/pre");

    const std::string archiveName = work.Path() + (zip ? "/evil.zip" : "/evil.tar");
    // The entries cover a "../" name, a nested "../../" name, an absolute path, a symlink, then a
    // file behind that symlink, a file behind the pre-existing link, and one harmless entry.
    Craft(archiveName,
          {{"../escaped1", "x", AE_IFREG, ""},
           {"sub/../../escaped2", "x", AE_IFREG, ""},
           {outside + "/absolute", "x", AE_IFREG, ""},
           {"link", "", AE_IFLNK, outside},
           {"link/escaped3", "x", AE_IFREG, ""},
           {"pre/escaped4", "x", AE_IFREG, ""},
           {"./dir/ok.txt", "fine", AE_IFREG, ""}},
          zip);
    // The names reach the archive as written.
    const auto crafted = ReadArchive(archiveName);
    // All seven entries read back, so the unpacker is the one that must deal with the hostile
    // names.
    ASSERT_EQ(crafted.size(), 7u);
    EXPECT_EQ(crafted[0].Name, "../escaped1");
    EXPECT_EQ(crafted[2].Name, outside + "/absolute");
    if (zip)
      UnzipArchive(archiveName, target);
    else
      UntarArchive(archiveName, target);

    EXPECT_EQ(ReadWholeFile(target + "/dir/ok.txt"), "fine");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(work.Path() + "/escaped1"));
    EXPECT_FALSE(fs::exists(work.Path() + "/escaped2"));
    // The symlink entry must not be created as a link in the target.
    EXPECT_FALSE(fs::is_symlink(target + "/link"));
  }
}

TEST(Unpack, CorruptOrMissingArchiveThrows) {
  TTempDir dir;
  // A missing archive throws rather than producing an empty target.
  EXPECT_THROW(UnzipArchive(dir.Path() + "/none.zip", dir.Path() + "/o"), EArchiveError);
  const std::string file = dir.WriteFile("a.log", LogText(100));
  const std::string zip = dir.Path() + "/a.zip";
  ZipOneFile(zip, file);
  std::string bytes = ReadWholeFile(zip);
  // Flipping two bytes corrupts the packed stream; the unpacker must throw rather than write
  // damaged data quietly.
  bytes[60] ^= 0x55;  // inside the deflated data
  bytes[61] ^= 0x55;
  dir.WriteFile("bad.zip", bytes);
  EXPECT_THROW(UnzipArchive(dir.Path() + "/bad.zip", dir.Path() + "/o"), EArchiveError);
}

// With mask "*.log", d/z.txt is skipped and d/y.LOG matches regardless of case.
TEST(TarFileSet, PacksRelativeMembersAndUntarRestoresThem) {
  TTempDir src, dst;
  src.WriteFile("x.log", "first");
  src.WriteFile("d/y.LOG", RandomBytes(5000));
  src.WriteFile("d/z.txt", "skip");
  SetMTime(src.Path() + "/x.log", 1500000000);
  // The tar is named all.log inside src, so it matches the mask. It must not appear among its own
  // entries, which is why the count is two.
  const std::string tar = src.Path() + "/all.log";  // inside, and matching the mask
  TarFileSet(tar, src.Path(), "*.log");

  const auto entries = ReadArchive(tar);
  ASSERT_EQ(entries.size(), 2u);
  // Entries are expected in this order: d/y.LOG first, then x.log.
  EXPECT_EQ(entries[0].Name, "d/y.LOG");
  EXPECT_EQ(entries[1].Name, "x.log");
  EXPECT_EQ(entries[1].MTime, 1500000000);

  // dst already exists here; the members are restored below it under their relative names.
  UntarArchive(tar, dst.Path());
  EXPECT_EQ(ReadWholeFile(dst.Path() + "/x.log"), "first");
  EXPECT_EQ(ReadWholeFile(dst.Path() + "/d/y.LOG"), RandomBytes(5000));
}

TEST(GunzipFile, DecodesEveryMemberAndRejectsBadData) {
  TTempDir dir;
  const std::string gz = dir.Path() + "/a.gz";
  const std::string part1 = LogText(300), part2 = RandomBytes(10000);
  // Opening with "ab" appends, so the file ends up holding two complete gzip members back to back.
  for (const std::string* part : {&part1, &part2}) {
    gzFile f = gzopen(gz.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(gzwrite(f, part->data(), static_cast<unsigned>(part->size())), static_cast<int>(part->size()));
    gzclose(f);
  }
  GunzipFile(gz, dir.Path() + "/out");
  // The output must be both members joined; stopping after the first would lose part2.
  EXPECT_EQ(ReadWholeFile(dir.Path() + "/out"), part1 + part2);

  std::string bytes = ReadWholeFile(gz);
  // Cutting the file in half leaves the last member unfinished. That must throw, and no output
  // file may remain.
  bytes.resize(bytes.size() / 2);
  dir.WriteFile("cut.gz", bytes);
  EXPECT_THROW(GunzipFile(dir.Path() + "/cut.gz", dir.Path() + "/out2"), EArchiveError);
  EXPECT_FALSE(fs::exists(dir.Path() + "/out2"));

  dir.WriteFile("plain.gz", "not compressed at all");
  // Data with no gzip header throws instead of being copied through, and a missing input throws
  // too.
  EXPECT_THROW(GunzipFile(dir.Path() + "/plain.gz", dir.Path() + "/out3"), EArchiveError);
  EXPECT_THROW(GunzipFile(dir.Path() + "/none.gz", dir.Path() + "/out4"), EArchiveError);
}

TEST(Bunzip2File, DecodesAndRejectsBadData) {
  TTempDir dir;
  const std::string data = LogText(500) + RandomBytes(20000);
  const std::string bz = dir.Path() + "/a.bz2";
  {
    // The raw format with the bzip2 filter writes a bare bzip2 stream of data, with no archive
    // structure around it.
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_add_filter_bzip2(a), ARCHIVE_OK);
    archive_write_set_format_raw(a);
    ASSERT_EQ(archive_write_open_filename(a, bz.c_str()), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
  }
  // The output already holds other content; decoding must replace it completely, not append or
  // keep a longer tail.
  dir.WriteFile("out", "old content that must go");
  Bunzip2File(bz, dir.Path() + "/out");
  EXPECT_EQ(ReadWholeFile(dir.Path() + "/out"), data);

  dir.WriteFile("plain.bz2", "not compressed at all");
  // Input that is not bzip2 data throws.
  EXPECT_THROW(Bunzip2File(dir.Path() + "/plain.bz2", dir.Path() + "/out2"), EArchiveError);
}

// Over 4 GiB needs the ZIP64 records; slow (about a minute), so run it by
// hand with --gtest_also_run_disabled_tests.
TEST(ZipOneFile, DISABLED_FileOverFourGiBUsesZip64) {
  TTempDir dir;
  const std::string file = dir.Path() + "/big.log";
  {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The length is 2^32 + 1000 bytes, so entry size and offsets no longer fit in 32 bits.
    ASSERT_EQ(ftruncate(fd, 4294967296LL + 1000), 0);  // sparse: no disk space needed
    // Real bytes at 2^32 + 500 put data past the 32-bit boundary, not only zeros.
    ASSERT_EQ(pwrite(fd, "tail", 4, 4294967296LL + 500), 4);
    close(fd);
  }
  const std::string zip = dir.Path() + "/big.zip";
  ZipOneFile(zip, file);
  ASSERT_TRUE(HaveUnzip());
  EXPECT_TRUE(UnzipTestsClean(zip));
}
