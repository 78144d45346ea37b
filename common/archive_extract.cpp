// Unpacking of ZIP and tar archives below a target directory. Every path
// step below the target is opened relative to its parent without following
// symbolic links, so no entry can be written outside the target.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "common/archive_internal.h"
#include "common/archive_util.h"

namespace tarvex {
namespace {

using archive_detail::ThrowSys;
using archive_detail::WriteAll;

struct TArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

[[noreturn]] void ThrowLib(archive* a, const std::string& what, const std::string& name) {
  const char* text = archive_error_string(a);
  throw EArchiveError(what + " \"" + name + "\": " + (text ? text : "archive error"));
}

// The steps of an entry name; empty when the name is absolute, has a ".."
// step or names nothing.
std::vector<std::string> SafeSteps(const char* name) {
  std::vector<std::string> steps;
  if (!name || name[0] == '/') return {};
  std::string cur;
  for (const char* p = name;; ++p) {
    if (*p == '/' || *p == '\0') {
      if (cur == "..") return {};
      if (!cur.empty() && cur != ".") steps.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur.push_back(*p);
    }
  }
  return steps;
}

// Opens (creating when missing) the directories of steps[0..count) below
// root; an invalid descriptor when a step is a link or not a directory.
TFd OpenDirSteps(int root, const std::vector<std::string>& steps, size_t count) {
  TFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < count && cur.Valid(); ++i) {
    if (::mkdirat(cur.Get(), steps[i].c_str(), 0777) != 0 && errno != EEXIST) return TFd();
    cur = TFd(::openat(cur.Get(), steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return cur;
}

void WriteEntryData(archive* a, int fd, const std::string& target, const std::string& archiveName) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) ThrowLib(a, "cannot unpack", archiveName);
    if (n == 0) return;
    WriteAll(fd, buf.data(), static_cast<size_t>(n), target);
  }
}

void ExtractAll(const std::string& archiveName, const std::string& dir, bool zip) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw EArchiveError("cannot create directory \"" + dir + "\": " + ec.message());
  TFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.Valid()) ThrowSys("cannot open directory", dir, errno);

  std::unique_ptr<archive, TArchiveReadFree> a(archive_read_new());
  if (!a) throw EArchiveError("out of memory");
  if (zip)
    archive_read_support_format_zip(a.get());
  else
    archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archiveName.c_str(), 16384) != ARCHIVE_OK)
    ThrowLib(a.get(), "cannot open", archiveName);

  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) ThrowLib(a.get(), "cannot read", archiveName);
    const auto type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) || (type != AE_IFREG && type != AE_IFDIR)) continue;  // links, devices
    const std::vector<std::string> steps = SafeSteps(archive_entry_pathname(e));
    if (steps.empty()) continue;
    const bool isDir = type == AE_IFDIR;
    TFd parent = OpenDirSteps(root.Get(), steps, isDir ? steps.size() : steps.size() - 1);
    if (!parent.Valid() || isDir) continue;
    const std::string target = dir + "/" + archive_entry_pathname(e);
    TFd out(::openat(parent.Get(), steps.back().c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (!out.Valid()) {
      if (errno == ELOOP || errno == ENXIO) continue;  // a link or a special file in the way
      ThrowSys("cannot create", target, errno);
    }
    struct stat st {};
    if (::fstat(out.Get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    WriteEntryData(a.get(), out.Get(), target, archiveName);
    if (archive_entry_mtime_is_set(e)) {
      const timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};
      ::futimens(out.Get(), times);
    }
    if (out.Close() != 0) ThrowSys("cannot write", target, errno);
  }
}

}  // namespace

void UnzipArchive(const std::string& archiveName, const std::string& dir) { ExtractAll(archiveName, dir, true); }

void UntarArchive(const std::string& tarName, const std::string& dir) { ExtractAll(tarName, dir, false); }

}  // namespace tarvex
