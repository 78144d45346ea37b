// ZIP packing of one log file, and the further archive routines (ZIP and
// tar sets, unpacking, gzip and bzip2 decoding). Free functions without
// shared state: any thread, each call on its own files. Failures throw
// EArchiveError with a text that names the file and the cause.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvex {

class EArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates (or replaces) archiveName holding fileName as its one entry, under
// the file's name without its directory and with its modification time;
// deflated, or stored when deflate would not make it smaller. When the file
// cannot be read this throws and leaves no archive: one that stood under
// archiveName before stays as it was. The archive is written first under
// archiveName + ".part", with the log files' mode (kLogFileMode) whatever
// the umask: it holds a log.
void ZipOneFile(const std::string& archiveName, const std::string& fileName);

// A new ZIP archive (created or replaced) with every regular file below dir,
// subdirectories included, whose name matches maskList (";" separates masks,
// case ignored); each entry is named by its path relative to dir and packed
// as in ZipOneFile. The archive itself is never packed into itself.
void ZipFileSet(const std::string& archiveName, const std::string& dir, const std::string& maskList);

// Creates dir when missing and unpacks every file and directory entry of the
// ZIP archive below it. Entries that would land outside dir (absolute names,
// ".." steps, a path through a symbolic link) and link entries are skipped.
void UnzipArchive(const std::string& archiveName, const std::string& dir);

// Decodes a gzip file (all its members) into outputName (created or
// replaced). On corrupt or non-gzip data it throws and writes nothing.
void GunzipFile(const std::string& gzipName, const std::string& outputName);

// A new tar file (created or replaced) with the files found as in
// ZipFileSet, each a member named by its path relative to dir.
void TarFileSet(const std::string& tarName, const std::string& dir, const std::string& maskList);

// Unpacks the members of a tar file below dir, skipping those that
// UnzipArchive would skip.
void UntarArchive(const std::string& tarName, const std::string& dir);

// Decodes a bzip2 file into outputName (created or replaced), appending
// 4096-byte pieces as they are decoded. On corrupt or non-bzip2 data it
// throws; what was decoded before stays in the output.
void Bunzip2File(const std::string& bzip2Name, const std::string& outputName);

}  // namespace tarvex
