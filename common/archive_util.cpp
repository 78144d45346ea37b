/*
 * Packs files into ZIP or tar archives and decodes single gzip or bzip2 streams into plain files,
 * reporting every failure as an EArchiveError. SetMembers picks the files to pack through
 * FindFiles and leaves out the archive being written. ZipOneFile writes to a ".part" file and
 * renames it only once it is complete. TarFileSet streams each member into a pax-restricted tar
 * through libarchive. GunzipFile and Bunzip2File both go through DecodeStream but differ in when
 * they create their output file.
 */
#include "common/archive_util.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include "common/archive_internal.h"
#include "common/datadefs_log.h"
#include "common/file_find.h"
#include "common/zip_writer.h"

namespace tarvex {
namespace {

using archive_detail::ReadSome;
using archive_detail::ThrowSys;
using archive_detail::WriteAll;

// Deleters that let unique_ptr release libarchive objects on every path, including exceptions.
struct TArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct TArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct TEntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// "logs/a.txt" gives "a.txt"; a name without a slash comes back whole.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Uses libarchive's last error text for a, or "archive error" when it has none.
[[noreturn]] void ThrowLib(archive* a, const std::string& what, const std::string& name) {
  const char* text = archive_error_string(a);
  throw EArchiveError(what + " \"" + name + "\": " + (text ? text : "archive error"));
}

// The files of dir matching maskList, without the archive being written.
std::vector<std::string> SetMembers(const std::string& archiveName, const std::string& dir,
                                    const std::string& maskList) {
  struct stat self {};
  // When the archive does not exist yet, known is false and no file is left out.
  const bool known = ::stat(archiveName.c_str(), &self) == 0;
  std::vector<std::string> members;
  for (const std::string& rel : FindFiles(dir, maskList, true)) {
    struct stat st {};
    // Device and inode are compared, not names, so the archive is skipped even when it is reached
    // under another relative path.
    if (known && ::stat(JoinPath(dir, rel).c_str(), &st) == 0 && st.st_dev == self.st_dev &&
        st.st_ino == self.st_ino)
      continue;
    members.push_back(rel);
  }
  return members;
}

// Decodes a single compressed stream (gzip or bzip2, given as the libarchive
// filter code) and hands each decoded piece of up to 4096 bytes to sink.
void DecodeStream(const std::string& name, int filterCode, const std::function<void(const char*, size_t)>& sink) {
  std::unique_ptr<archive, TArchiveReadFree> a(archive_read_new());
  if (!a) throw EArchiveError("out of memory");
  // Only the built-in decoders: never an external program.
  const int support = filterCode == ARCHIVE_FILTER_GZIP ? archive_read_support_filter_gzip(a.get())
                                                         : archive_read_support_filter_bzip2(a.get());
  if (support != ARCHIVE_OK) throw EArchiveError("no built-in decoder for \"" + name + "\"");
  // With the raw format the whole decoded stream is read as one entry.
  archive_read_support_format_raw(a.get());
  if (archive_read_open_filename(a.get(), name.c_str(), 16384) != ARCHIVE_OK) ThrowLib(a.get(), "cannot open", name);
  archive_entry* entry = nullptr;
  if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) ThrowLib(a.get(), "cannot decode", name);
  // A file in another format still opens as raw data; this check rejects it instead of copying it
  // out undecoded.
  if (archive_filter_code(a.get(), 0) != filterCode)
    throw EArchiveError("\"" + name + "\" is not in the expected compressed format");
  char buf[4096];
  for (;;) {
    const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
    if (n < 0) ThrowLib(a.get(), "cannot decode", name);
    if (n == 0) break;
    sink(buf, static_cast<size_t>(n));
  }
}

TFd CreateOutput(const std::string& name) {
  TFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd.Valid()) ThrowSys("cannot create", name, errno);
  return fd;
}

void CloseOutput(TFd& fd, const std::string& name) {
  if (fd.Close() != 0) ThrowSys("cannot write", name, errno);
}

}  // namespace

void ZipOneFile(const std::string& archiveName, const std::string& fileName) {
  // Written under a name of its own and renamed only when whole, so that an
  // archive never replaces a file, or an earlier archive, with nothing.
  const std::string part = archiveName + ".part";
  try {
    TZipWriter zip(part, kLogFileMode);
    zip.AddFile(fileName, BaseName(fileName));
    zip.Finish();
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
  if (::rename(part.c_str(), archiveName.c_str()) != 0) {
    // errno is saved first because unlink may overwrite it.
    const int err = errno;
    ::unlink(part.c_str());
    ThrowSys("cannot create archive", archiveName, err);
  }
}

void ZipFileSet(const std::string& archiveName, const std::string& dir, const std::string& maskList) {
  // Unlike ZipOneFile, this writes straight to archiveName with no ".part" step.
  TZipWriter zip(archiveName);
  for (const std::string& rel : SetMembers(archiveName, dir, maskList)) zip.AddFile(JoinPath(dir, rel), rel);
  zip.Finish();
}

void TarFileSet(const std::string& tarName, const std::string& dir, const std::string& maskList) {
  TFd out = CreateOutput(tarName);
  // Called after CreateOutput, so the new tar file already exists and SetMembers leaves it out by
  // inode.
  const std::vector<std::string> members = SetMembers(tarName, dir, maskList);
  std::unique_ptr<archive, TArchiveWriteFree> a(archive_write_new());
  if (!a) throw EArchiveError("out of memory");
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open_fd(a.get(), out.Get()) != ARCHIVE_OK) ThrowLib(a.get(), "cannot create", tarName);
  std::vector<char> buf(64 * 1024);
  for (const std::string& rel : members) {
    const std::string path = JoinPath(dir, rel);
    // O_NONBLOCK keeps opening a FIFO from blocking; anything that is not a regular file is then
    // refused after fstat.
    TFd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!src.Valid()) ThrowSys("cannot open", path, errno);
    struct stat st {};
    if (::fstat(src.Get(), &st) != 0) ThrowSys("cannot read", path, errno);
    if (!S_ISREG(st.st_mode)) throw EArchiveError("\"" + path + "\" is not a regular file");
    std::unique_ptr<archive_entry, TEntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), rel.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    // Only the permission bits are kept; the file type is set separately as regular.
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_size(e.get(), st.st_size);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) ThrowLib(a.get(), "cannot write", tarName);
    // The size written into the header must match the data exactly, so exactly st_size bytes are
    // copied.
    int64_t left = st.st_size;
    while (left > 0) {
      // For a 100000-byte file this reads 65536 bytes, then 34464.
      const size_t want = left < static_cast<int64_t>(buf.size()) ? static_cast<size_t>(left) : buf.size();
      const size_t got = ReadSome(src.Get(), buf.data(), want, path);
      // ReadSome returns fewer bytes only at end of file, so the file got shorter after fstat and
      // the header size no longer matches.
      if (got < want) throw EArchiveError("file \"" + path + "\" shrank while being packed");
      if (archive_write_data(a.get(), buf.data(), got) != static_cast<la_ssize_t>(got))
        ThrowLib(a.get(), "cannot write", tarName);
      left -= static_cast<int64_t>(got);
    }
  }
  // Closing flushes the last tar blocks, and failures can show up only here.
  if (archive_write_close(a.get()) != ARCHIVE_OK) ThrowLib(a.get(), "cannot write", tarName);
  // Write errors can first be reported when the descriptor is closed.
  CloseOutput(out, tarName);
}

void GunzipFile(const std::string& gzipName, const std::string& outputName) {
  std::string data;
  // The whole decoded content is held in memory, and outputName is created only after decoding
  // succeeds. A failed decode therefore leaves any existing file untouched.
  DecodeStream(gzipName, ARCHIVE_FILTER_GZIP, [&](const char* p, size_t n) { data.append(p, n); });
  TFd out = CreateOutput(outputName);
  WriteAll(out.Get(), data.data(), data.size(), outputName);
  CloseOutput(out, outputName);
}

void Bunzip2File(const std::string& bzip2Name, const std::string& outputName) {
  // The output is truncated before decoding starts, so a decode error partway through leaves the
  // pieces already written in place.
  TFd out = CreateOutput(outputName);
  DecodeStream(bzip2Name, ARCHIVE_FILTER_BZIP2,
               [&](const char* p, size_t n) { WriteAll(out.Get(), p, n, outputName); });
  CloseOutput(out, outputName);
}

}  // namespace tarvex
