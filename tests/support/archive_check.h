// Reading archives back with libarchive and checking them with unzip, for
// the tests of the archive routines and the log housekeeping.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvex::test {

struct TArchivedEntry {
  std::string Name;
  int64_t MTime = 0;
  bool IsFile = false;
  std::string Data;
};

// Every entry of a ZIP or tar archive, in archive order; throws when
// libarchive reports an error.
inline std::vector<TArchivedEntry> ReadArchive(const std::string& path) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  archive_read_support_format_tar(a);
  std::vector<TArchivedEntry> out;
  std::string error;
  if (archive_read_open_filename(a, path.c_str(), 16384) != ARCHIVE_OK) {
    error = archive_error_string(a) ? archive_error_string(a) : "open failed";
  } else {
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
      TArchivedEntry x;
      x.Name = archive_entry_pathname(e);
      x.MTime = archive_entry_mtime(e);
      x.IsFile = archive_entry_filetype(e) == AE_IFREG;
      char buf[8192];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) x.Data.append(buf, static_cast<size_t>(n));
      if (n < 0) {
        error = archive_error_string(a) ? archive_error_string(a) : "data error";
        break;
      }
      out.push_back(std::move(x));
    }
    if (error.empty() && rc != ARCHIVE_EOF)
      error = archive_error_string(a) ? archive_error_string(a) : "header error";
  }
  archive_read_free(a);
  if (!error.empty()) throw std::runtime_error(path + ": " + error);
  return out;
}

// The compression method of the first entry of a ZIP file (0 stored,
// 8 deflate), read from its local header; -1 when there is none.
inline int FirstZipMethod(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  unsigned char h[30] = {};
  if (!f.read(reinterpret_cast<char*>(h), sizeof h)) return -1;
  if (h[0] != 'P' || h[1] != 'K' || h[2] != 3 || h[3] != 4) return -1;
  return h[8] | (h[9] << 8);
}

// True when the unzip program is installed.
inline bool HaveUnzip() { return std::system("command -v unzip >/dev/null 2>&1") == 0; }

// "unzip -t" of the archive passes.
inline bool UnzipTestsClean(const std::string& path) {
  return std::system(("unzip -tqq '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace tarvex::test
