// Writes a ZIP archive file entry by entry: each entry deflated, or stored
// when deflate would not make it smaller, with its modification time; ZIP64
// records where sizes, offsets or the entry count need them. One thread at a
// time; the archive sources use it, nothing else.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/archive_internal.h"

namespace tarvex {

class TZipWriter {
 public:
  // Creates or replaces the archive file: with exactly exactMode when one is
  // given, else with 0666 less the umask. Throws EArchiveError.
  explicit TZipWriter(const std::string& archiveName, std::optional<mode_t> exactMode = std::nullopt);
  ~TZipWriter() = default;  // an unfinished archive stays as far as written
  TZipWriter(const TZipWriter&) = delete;
  TZipWriter& operator=(const TZipWriter&) = delete;

  // Adds the regular file at path as entryName. On failure the archive is
  // cut back to the entries before and this throws EArchiveError.
  void AddFile(const std::string& path, const std::string& entryName);
  // Writes the central directory and the end records and closes the file.
  void Finish();

 private:
  struct TEntry {
    std::string name;
    uint16_t method = 8;
    uint16_t dosTime = 0, dosDate = 0;
    int64_t mtime = 0;
    uint32_t mode = 0;
    uint32_t crc = 0;
    uint64_t csize = 0, usize = 0;
    uint64_t offset = 0;
    bool zip64Local = false;  // the local header carries a ZIP64 extra field
  };

  std::string LocalHeader(const TEntry& e) const;
  std::string CentralHeader(const TEntry& e) const;
  void Write(const void* data, size_t len);
  void Rewind(uint64_t offset);
  void CopyStored(int src, const std::string& path, TEntry& e);
  void CopyDeflated(int src, const std::string& path, TEntry& e);

  std::string name_;
  TFd fd_;
  uint64_t offset_ = 0;
  std::vector<TEntry> entries_;
};

}  // namespace tarvex
